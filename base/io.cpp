/*
 * Holds the bodies behind the header's owners and process helpers. The functions that print,
 * pause, exit or start a command go through stdio's buffers and flush standard output first, so
 * that later output cannot overtake it; the printf-like die() also takes its program name and exit
 * status from two globals that set_program() fills.
 */
#include <base/io.hpp>

#include <cstdarg>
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
    // With both fields cleared, a second reset(), or the destructor after it, finds nothing to
    // unmap.
    data_ = nullptr;
    size_ = 0;
}

namespace {
const char* program_name = "?";
int program_error_status = 2;
} // namespace

void set_program(const char* name, int error_status) {
    program_name = name;
    program_error_status = error_status;
}

void die(const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(program_error_status);
}

void die(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

// Call it before the first output: setvbuf may come only before other operations on the stream.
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
