/*
 * Drives the vibrator by writing decimal text to its sysfs node: 255, a pause, then 0.
 */
#include "hardware/vibrator.hpp"

#include <base/io.hpp>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* vibrator_node = "/sys/class/leds/rumba:vibrator/brightness";
} // namespace

void vibrator_test() {
    io::Fd node(::open(vibrator_node, O_RDWR));
    // A failed open does not return: both writes then fail on -1, and the second ends the process.
    if (!node.ok()) {
        std::printf("[VIBRATOR] error\n");
    }

    (void)::write(node.get(), "255", 3);
    io::pause_seconds(2);
    if (::write(node.get(), "0", 1) < 0) {
        std::printf("[VIBRATOR] error\n");
        io::die(-1, node);
    }
}
