#include "fifo_attribute.hpp"

#include "files.hpp"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <sys/inotify.h>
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
    } else {
        start_serving();
    }
}

FifoAttribute::~FifoAttribute() {
    if (reader_ >= 0) {
        ::close(reader_);
    }
    if (events_ >= 0) {
        ::close(events_);
    }
}

void FifoAttribute::serve() {
    if (reader_ >= 0) {
        take_writes();
    } else {
        serve_reads();
    }
}

void FifoAttribute::start_serving() {
    // Watched only from now on: the close of the board's own reading end is no reader's.
    events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events_ < 0 || ::inotify_add_watch(events_, path_.c_str(), IN_CLOSE_NOWRITE) < 0) {
        fail("inotify " + path_);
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
    start_serving();
}

void FifoAttribute::serve_reads() {
    if (reader_holds_value_) {
        alignas(inotify_event) char buffer[4096];
        if (::read(events_, buffer, sizeof buffer) <= 0) {
            return;
        }
        reader_holds_value_ = false;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return; // nobody is reading yet
    }
    const std::string& value = values_[std::min(next_, values_.size() - 1)];
    (void)::write(fd, value.data(), value.size());
    ::close(fd);
    ++next_;
    reader_holds_value_ = true;
}

} // namespace sim
