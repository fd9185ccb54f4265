#include <base/io.hpp>

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace io {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Mapping Mapping::map(const Fd& fd, size_t length, int protection, off_t offset) noexcept {
    void* data = ::mmap(nullptr, length, protection, MAP_SHARED, fd.get(), offset);
    if (data == MAP_FAILED) {
        return {};
    }
    return {static_cast<uint8_t*>(data), length};
}

void Mapping::reset() noexcept {
    if (data_) {
        ::munmap(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
}

void die(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

void setup_stdout() {
    if (!isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
}

void run_shell(const char* command) {
    std::fflush(stdout);
    // The command's result is not examined: its own output is the report.
    (void)std::system(command);
}

void pause_seconds(unsigned seconds) {
    std::fflush(stdout);
    ::sleep(seconds);
}

} // namespace io
