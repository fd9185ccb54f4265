#include "hardware/touchpanel.hpp"

#include <base/io.hpp>
#include "hardware/ts_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <tslib.h>

namespace {

constexpr const char* default_device = "/dev/input/event1";
constexpr int samples_wanted = 20;

// A read that delivers no sample has either taken a report the filters dropped (a pen-up or
// hover report, a jump taken for noise), or has not read the device at all (the library rejected
// it, or reading it fails). A read that delivers nothing and leaves input waiting is suspect: the
// device is not being read when the library met an error in that read, or when such reads come
// more times in a row than the kernel queues reports for one reader (64 input events, so at most
// 32 reports), since reads that take reports empty the queue.
constexpr int suspect_reads_allowed = 64;

[[noreturn]] void read_failed(int error) {
    errno = error;
    std::perror("ts_read");
    io::die(1);
}

// Whether the device has input waiting (or an error to report), after up to `wait_ms` (-1: as
// long as it takes).
bool has_input(int fd, int wait_ms) {
    pollfd device{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&device, 1, wait_ms);
        if (ready >= 0) {
            return ready > 0;
        }
        if (errno != EINTR) {
            read_failed(errno);
        }
    }
}

} // namespace

void touchpanel_test() {
    const char* device = std::getenv("TSLIB_TSDEVICE");
    tsdev* ts = ts_open(device ? device : default_device, 0);
    if (!ts) {
        std::printf("ts_open error ");
        io::die(1);
    }
    if (touchpanel_config(ts) != 0) {
        std::printf("ts_config error ");
        io::die(1);
    }

    ts_sample sample{};
    int printed = 0;
    int suspect_in_a_row = 0;
    // The first read comes at once: it takes the exclusive hold before the first touch. A read
    // blocks until the panel reports; a sample the filters hold back comes without one.
    while (printed < samples_wanted) {
        errno = 0;
        const int result = ts_read(ts, &sample, 1);
        if (result < 0) {
            read_failed(errno);
        }
        if (result > 0) {
            suspect_in_a_row = 0;
            ++printed;
            std::printf("%d - %ld.%06ld: %6d %6d %6d\n", printed,
                        static_cast<long>(sample.tv.tv_sec), static_cast<long>(sample.tv.tv_usec),
                        sample.x, sample.y, sample.pressure);
            continue;
        }
        const int error = errno;
        if (!has_input(ts_fd(ts), 0)) {
            // Nothing left: wait for the panel, as long as nobody touches it, without spinning.
            suspect_in_a_row = 0;
            std::fflush(stdout);
            has_input(ts_fd(ts), -1);
            continue;
        }
        if (error != 0 || ++suspect_in_a_row >= suspect_reads_allowed) {
            read_failed(error != 0 ? error : ENODEV);
        }
    }
    // The handle stays open: the device and its exclusive hold go with the process.
}
