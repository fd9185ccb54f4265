#include "fifo_attribute.hpp"

#include "files.hpp"

#include <algorithm>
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
    // A reader that has its value and opens again at once would join this pipe while our end
    // is still open, and read only its end: a fresh FIFO takes the path first, so the next
    // open waits there for the next value.
    // It keeps the old one's owner: the sandboxed console's user, say.
    const std::string fresh = path_ + ".next";
    ::unlink(fresh.c_str());
    struct stat old {};
    if (::mkfifo(fresh.c_str(), 0644) != 0 || ::lstat(path_.c_str(), &old) != 0 ||
        ::chown(fresh.c_str(), old.st_uid, old.st_gid) != 0 ||
        ::rename(fresh.c_str(), path_.c_str()) != 0) {
        fail("replace the FIFO " + path_);
    }
    const std::string& value = values_[std::min(next_, values_.size() - 1)];
    (void)::write(fd, value.data(), value.size());
    ::close(fd);
    ++next_;
}

} // namespace sim
