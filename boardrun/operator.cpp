#include "operator.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace run {

namespace {

// A line's words without blanks, in lower case.
std::string squeezed(const std::string& line) {
    std::string word;
    for (const char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') {
            word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return word;
}

} // namespace

Operator::Operator(const Config& config) {
    if (config.operator_mode == OperatorMode::absent) {
        return;
    }
    if (config.operator_lines) {
        // A description of our own: non-blocking reads must not reach the shell's standard
        // input, which it shares.
        lines_ = true;
        fd_.reset(::open("/proc/self/fd/0", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!fd_.ok()) {
            die("cannot read the operator's lines on standard input: %s", std::strerror(errno));
        }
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
    if (!present()) {
        return;
    }
    if (lines_) {
        if (output_) {
            output_->write("# operator: " + text + "\n");
        }
        return;
    }
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), text.data(), text.size());
}

void Operator::tell(const char* test, const char* text) {
    say(lines_ ? "tell " + std::string(test) + ": " + text
               : std::string(test) + ": " + text + "\n");
}

void Operator::ask(const char* test, const char* question) {
    if (::isatty(fd_.get())) {
        ::tcflush(fd_.get(), TCIFLUSH);
    }
    typed_.clear();
    too_long_ = false;
    if (lines_) {
        ++question_;
        asked_ = "ask " + std::to_string(question_) + " " + test + ": " + question;
        say(asked_);
    } else {
        unshown_ = std::string(test) + ": " + question + " [y/n] ";
        queued_ = true;
        show();
    }
}

void Operator::took(bool yes) {
    if (lines_) {
        say("answer " + std::to_string(question_) + (yes ? " yes" : " no"));
    }
}

void Operator::again() {
    say(lines_ ? asked_ : "Please answer y or n: ");
}

void Operator::timed_out(const char* test) {
    say(lines_ ? "timeout " + std::to_string(question_)
               : "\n" + std::string(test) + ": no answer\n");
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
        // A turn reads at most 64 KiB: a terminal that never stops typing does not hold the run.
        ssize_t n = 0;
        for (int turn = 0; turn < 256; ++turn) {
            if ((n = ::read(fd_.get(), buffer, sizeof buffer)) <= 0 && !(n < 0 && errno == EINTR)) {
                break;
            }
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
            if (lines_) {
                // "N word": N must be the open question; an empty line is nobody's answer.
                std::string word = squeezed(answer);
                if (word.empty()) {
                    continue;
                }
                size_t digits = 0;
                while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') {
                    ++digits;
                }
                if (digits > 0 && digits < word.size()) {
                    if (word.substr(0, digits) != std::to_string(question_)) {
                        continue;
                    }
                    word.erase(0, digits);
                }
                answer = word;
            }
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
