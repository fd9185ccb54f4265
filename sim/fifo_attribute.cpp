#include "fifo_attribute.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

FifoAttribute::FifoAttribute(std::string path, std::vector<std::string> values, bool write_first)
    : path_(std::move(path)), values_(std::move(values)) {
    if (values_.empty()) {
        throw std::invalid_argument("a served attribute needs a value: " + path_);
    }
    if (write_first) {
        reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0) {
            fail("open " + path_);
        }
    }
}

FifoAttribute::~FifoAttribute() {
    if (reader_ >= 0) {
        ::close(reader_);
    }
}

void FifoAttribute::serve() {
    if (reader_ >= 0) {
        take_writes();
    } else {
        serve_reads();
    }
}

void FifoAttribute::take_writes() {
    char buffer[256];
    for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) {
        written_.append(buffer, static_cast<size_t>(n));
    }
    if (written_.empty()) {
        return;
    }
    ::close(reader_);
    reader_ = -1;
}

void FifoAttribute::serve_reads() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return; // nobody is reading yet
    }
    // The waiting reader has this FIFO; whoever opens the path next gets a fresh one, so no
    // value can reach a reader that already has its own.
    const std::string next = path_ + ".next";
    if (::mkfifo(next.c_str(), 0644) != 0 || ::rename(next.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        fail("renew " + path_);
    }
    const std::string& value = values_[std::min(next_, values_.size() - 1)];
    (void)::write(fd, value.data(), value.size());
    ::close(fd);
    ++next_;
}

} // namespace sim
