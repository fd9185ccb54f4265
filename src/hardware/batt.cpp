/*
 * Averages ten readings of a sysfs node, giving up at the first that cannot be opened or is empty.
 * Sums of zero and averages of 65536 count as failures too.
 */
#include "hardware/batt.hpp"

#include <base/io.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
constexpr const char* voltage_node = "/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt";
constexpr int samples = 10;
// Room for a four-digit reading and its newline, or for five digits.
constexpr size_t sample_bytes = 5;
} // namespace

void get_voltage(const char* path) {
    if (::access(path, R_OK) != 0) {
        std::printf("[BATTERY] Fail ");
        return;
    }

    int32_t sum = 0;
    for (int i = 0; i < samples; ++i) {
        // Each sample is a fresh open, so the driver measures anew.
        char text[sample_bytes + 1] = {};
        size_t n = 0;
        {
            io::File node(std::fopen(path, "r"));
            if (!node) {
                std::printf("[BATTERY] Fail ");
                return;
            }
            n = std::fread(text, 1, sample_bytes, node.get());
        }
        if (n == 0) {
            std::printf("[BATTERY] Fail ");
            return;
        }
        text[n] = '\0';
        sum += std::atoi(text);
    }

    // Text that is not a number counts as 0 in atoi, so ten such readings end here.
    if (sum == 0) {
        std::printf("[BATTERY] 0 V : Fail");
        return;
    }
    // Integer division drops the fraction: a sum of 40125 gives 4012.
    const int32_t average = sum / samples;
    if (average == 0x10000) {
        std::printf("[BATTERY] 65536 V : Fail");
        return;
    }
    std::printf("[BATTERY] %4d mV\n", average);
}

void battery_test() {
    get_voltage(voltage_node);
}
