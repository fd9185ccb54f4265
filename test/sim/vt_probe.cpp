// Asks the console driver behind /dev/tty0 to switch to each console number given, and to wait
// for it, printing each answer.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    const int fd = ::open("/dev/tty0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open /dev/tty0");
        return 1;
    }
    constexpr struct {
        unsigned long request;
        const char* name;
    } requests[] = {{VT_ACTIVATE, "VT_ACTIVATE"}, {VT_WAITACTIVE, "VT_WAITACTIVE"}};
    for (int i = 1; i < argc; ++i) {
        const long console = std::atol(argv[i]);
        for (const auto& r : requests) {
            const int result = ::ioctl(fd, r.request, console);
            std::printf("%s %ld: %s\n", r.name, console, result == 0 ? "ok" : std::strerror(errno));
        }
    }
    ::close(fd);
    return 0;
}
