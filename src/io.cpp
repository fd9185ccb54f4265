#include "io.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace io {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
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
