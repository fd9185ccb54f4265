#include "hardware/rtc.hpp"

#include <base/io.hpp>

#include <cstdio>

void rtc_test() {
    // Each prefix is out before the command whose output completes its line.
    std::printf("[RTC] write : ");
    std::fflush(stdout);
    io::pause_seconds(2);
    io::run_shell("cat /sys/class/rtc/rtc0/settime");

    std::printf("[RTC] read : ");
    std::fflush(stdout);
    io::pause_seconds(2);
    io::run_shell("cat /sys/class/rtc/rtc0/readtime");
}
