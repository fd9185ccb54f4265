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

} // namespace run
