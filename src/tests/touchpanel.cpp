#include "tests/touchpanel.hpp"

#include "io.hpp"
#include "tests/ts_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <tslib.h>

namespace {

constexpr const char* default_device = "/dev/input/event1";
constexpr int samples_wanted = 20;
// A chain that keeps delivering nothing although the device has input is not reading it (the
// library has rejected the device, or reading fails): after this many such reads in a row the
// test gives up.
constexpr int empty_reads_allowed = 10;

[[noreturn]] void read_failed(int error) {
    errno = error;
    std::perror("ts_read");
    io::die(1);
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
    int empty_in_a_row = 0;
    while (printed < samples_wanted) {
        // Wait for the panel, as long as nobody touches it, without spinning.
        std::fflush(stdout);
        pollfd panel{ts_fd(ts), POLLIN, 0};
        if (::poll(&panel, 1, -1) < 0 && errno != EINTR) {
            read_failed(errno);
        }
        errno = 0;
        const int result = ts_read(ts, &sample, 1);
        if (result < 0) {
            read_failed(errno);
        }
        if (result == 0) {
            // The filters swallow a failed read of the device: its error, if any, is the report.
            if (++empty_in_a_row >= empty_reads_allowed) {
                read_failed(errno != 0 ? errno : ENODEV);
            }
            continue;
        }
        empty_in_a_row = 0;
        ++printed;
        std::printf("%d - %ld.%06ld: %6d %6d %6d\n", printed, static_cast<long>(sample.tv.tv_sec),
                    static_cast<long>(sample.tv.tv_usec), sample.x, sample.y, sample.pressure);
    }
    // The handle stays open: the device and its exclusive hold go with the process.
}
