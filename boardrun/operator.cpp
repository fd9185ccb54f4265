#include "operator.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace run {

Operator::Operator(const Config& config) {
    if (config.operator_mode == OperatorMode::absent) {
        return;
    }
    fd_.reset(::open(config.tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_.ok() && config.operator_mode == OperatorMode::present) {
        die("cannot open the operator's terminal %s: %s", config.tty.c_str(), std::strerror(errno));
    }
    if (fd_.ok() && config.operator_mode == OperatorMode::detect && !::isatty(fd_.get())) {
        fd_.reset();
    }
}

void Operator::say(const std::string& text) const {
    if (present()) {
        [[maybe_unused]] const ssize_t n = ::write(fd_.get(), text.data(), text.size());
    }
}

void Operator::ask(const std::string& question) {
    ::tcflush(fd_.get(), TCIFLUSH);
    typed_.clear();
    too_long_ = false;
    unshown_ = question;
    queued_ = true;
    show();
}

// Hands the terminal what it takes of the question; true once it has all left for the screen.
// Keys pressed until then answer nothing: listen() reads and drops them.
bool Operator::show() {
    if (shown()) {
        return true;
    }
    while (!unshown_.empty()) {
        const ssize_t n = ::write(fd_.get(), unshown_.data(), unshown_.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        unshown_.erase(0, static_cast<size_t>(n));
    }
    int waiting = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &waiting) == 0 && waiting > 0) {
        return false;
    }
    queued_ = false;
    return true;
}

Operator::Heard Operator::listen(std::string& answer) {
    if (!present()) {
        return Heard::closed;
    }
    char buffer[256];
    if (!show()) {
        // Typed blind: read and dropped, but a hang-up is seen.
        ssize_t n = 0;
        while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            closed_ = true;
            return Heard::closed;
        }
        return Heard::nothing;
    }
    for (;;) {
        for (size_t end; (end = typed_.find_first_of("\r\n")) != std::string::npos;) {
            answer = too_long_ ? std::string("\n") : typed_.substr(0, end);
            typed_.erase(0, end + 1);
            too_long_ = false;
            return Heard::answer;
        }
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            typed_.append(buffer, static_cast<size_t>(n));
            // A line past the bound is kept only as far as its end.
            const size_t end = typed_.find_first_of("\r\n");
            if (end == std::string::npos && typed_.size() > max_answer) {
                typed_.clear();
                too_long_ = true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // A hung-up terminal can report POLLHUP with reads that still say EAGAIN.
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                !(p.revents & POLLIN)) {
                closed_ = true;
                return Heard::closed;
            }
            return Heard::nothing;
        }
        // End-of-file, or an error such as EIO after a hang-up: nobody is there any more.
        closed_ = true;
        return Heard::closed;
    }
}

} // namespace run
