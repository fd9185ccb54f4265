#include "output.hpp"

#include "io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace run {

Output::Output(int fd, int wake) : fd_(fd), wake_(wake) {
    // The thread lives as long as the process: boardrun may end while a write still waits on
    // a console nobody reads.
    std::thread([this] { run(); }).detach();
}

void Output::write(std::string text) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (error_ != 0) {
            return;
        }
        queue_ += text;
    }
    more_.notify_one();
}

size_t Output::queued() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + writing_;
}

int Output::error() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void Output::run() {
    std::string chunk;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            writing_ = 0;
            if (queue_.empty()) {
                const unsigned char byte = 0;
                [[maybe_unused]] const ssize_t n = ::write(wake_, &byte, 1);
            }
            more_.wait(lock, [this] { return !queue_.empty(); });
            chunk.swap(queue_);
            queue_.clear();
            writing_ = chunk.size();
        }
        size_t at = 0;
        while (at < chunk.size()) {
            const ssize_t n = ::write(fd_, chunk.data() + at, chunk.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    error_ = error;
                    queue_.clear();
                    writing_ = 0;
                }
                const unsigned char byte = 0;
                [[maybe_unused]] const ssize_t w = ::write(wake_, &byte, 1);
                return;
            }
            at += static_cast<size_t>(n);
            const std::lock_guard<std::mutex> lock(mutex_);
            writing_ = chunk.size() - at;
        }
        chunk.clear();
    }
}

int replace_file(const std::string& path, const std::string& text) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + "." + name + ".XXXXXX";
    io::Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.ok()) {
        return errno;
    }
    ::fchmod(fd.get(), 0644);
    int error = 0;
    for (size_t at = 0; at < text.size() && error == 0;) {
        const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
        } else {
            at += static_cast<size_t>(n);
        }
    }
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    if (error == 0 && ::close(fd.release()) != 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
}

} // namespace run
