#include "hardware/led.hpp"

#include <base/io.hpp>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* red_node = "/sys/class/leds/tango-aux:red/brightness";
constexpr const char* blue_node = "/sys/class/leds/tango-power:blue/brightness";
constexpr const char* orange_node = "/sys/class/leds/tango-power:orange/brightness";
constexpr size_t read_size = 16;
} // namespace

void led_test() {
    std::printf("[led-aux-bar] turn on \n");

    std::array<io::Fd, 3> nodes{io::Fd(::open(red_node, O_RDWR)), io::Fd(::open(blue_node, O_RDWR)),
                                io::Fd(::open(orange_node, O_RDWR))};
    io::Fd& red = nodes[0];
    if (!red.ok()) {
        std::printf("[led-aux-bar] error\n");
    }

    // A failed read leaves the text empty.
    char text[read_size + 1] = {};
    const ssize_t n = ::read(red.get(), text, read_size);
    if (n > 0) {
        text[n] = '\0';
    }
    std::printf("[led-aux-bar] brightness : %s\n", text);

    ssize_t last = 0;
    for (const io::Fd& node : nodes) {
        (void)::write(node.get(), "255", 3);
        io::pause_seconds(1);
        last = ::write(node.get(), "0", 1);
    }
    // Only switching the orange LED off is checked.
    if (last < 0) {
        std::printf("[led-aux-bar] error 1\n");
        io::die(-1, red);
    }
    // Red, blue, orange: an array would destroy them the other way round.
    for (io::Fd& node : nodes) {
        node.reset();
    }
}
