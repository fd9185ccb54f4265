#include "hardware/key.hpp"

#include <base/io.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

namespace {
constexpr const char* keypower_device = "/dev/input/event2";
constexpr const char* key911_device = "/dev/input/event0";
constexpr size_t event_records = 64;
} // namespace

void wait_key_press(const char* device, const char* tag) {
    io::Fd input(::open(device, O_RDONLY));
    if (!input.ok()) {
        std::perror("evtest");
        io::die(1);
    }
    std::printf("Waiting For Key Press\n");
    std::fflush(stdout);

    // Any whole record counts as a key press; the records are not looked into.
    std::array<input_event, event_records> events;
    const ssize_t n = ::read(input.get(), events.data(), sizeof events);
    // A short read is no system error: the report then says so rather than show a stale errno.
    const int read_error = n < 0 ? errno : 0;

    std::printf("%s ", tag);
    if (n >= static_cast<ssize_t>(sizeof(input_event))) {
        std::printf("Key Press Down!! \n");
        return;
    }
    std::printf("\n");
    if (read_error == 0) {
        // The text of "no error" differs between C libraries: the board's glibc says Success.
        std::fputs("\nevtest: error reading: Success\n", stderr);
    } else {
        errno = read_error;
        std::perror("\nevtest: error reading");
    }
    io::die(1);
}

void keypower_test() {
    std::printf("[KEYPOWER] ");
    wait_key_press(keypower_device, "[KEYPOWER]");
}

void key911_test() {
    std::printf("[KEY911] ");
    wait_key_press(key911_device, "[KEY911]");
}
