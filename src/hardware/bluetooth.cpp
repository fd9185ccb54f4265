/*
 * Writes "0" to both nodes, pauses for a second, then runs the two listing commands in turn.
 */
#include "hardware/bluetooth.hpp"

#include <base/io.hpp>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* power_node = "/sys/bus/platform/devices/rumba-pm-bt.0/power_on";
constexpr const char* reset_node = "/sys/bus/platform/devices/rumba-pm-bt.0/reset";
} // namespace

void bluetooth_test() {
    io::Fd power(::open(power_node, O_RDWR));
    io::Fd reset(::open(reset_node, O_RDWR));
    // Both nodes must open before either is written.
    if (!power.ok() || !reset.ok()) {
        std::printf("[BLUETOOTH] error\n");
        return;
    }

    const ssize_t power_written = ::write(power.get(), "0", 1);
    const ssize_t reset_written = ::write(reset.get(), "0", 1);
    // Checked after both writes, so a failed power write does not keep the reset write from being
    // tried.
    if (power_written < 0 || reset_written < 0) {
        std::printf("[BLUETOOTH] error\n");
        io::die(-1, power);
    }

    io::pause_seconds(1);
    io::run_shell("lsusb");
    io::run_shell("hcitool scan");
    power.reset();
    reset.reset();
}
