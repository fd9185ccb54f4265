/*
 * Reads the brightness node in a single read and prints its text as it stands, without parsing a
 * number.
 */
#include "hardware/backlight.hpp"

#include <base/io.hpp>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* backlight_node = "/sys/class/backlight/pcf50633-bl/actual_brightness";
constexpr size_t read_size = 16;
} // namespace

void backlight_test() {
    io::Fd node(::open(backlight_node, O_RDONLY));
    if (!node.ok()) {
        std::printf("error\n");
    }

    // One byte longer than the read, so the terminator fits even after 16 bytes.
    char text[read_size + 1] = {};
    const ssize_t n = ::read(node.get(), text, read_size);
    if (n < 0) {
        std::printf("error 1\n");
        io::die(-1, node);
    }
    text[n] = '\0';
    std::printf("[backlight] brightness : %s \n", text);
}
