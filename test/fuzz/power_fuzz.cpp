// Fuzz target: any bytes as the GPS power attribute's read-back.

#include "hardware/gps.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view readback(reinterpret_cast<const char*>(data), size);
    if (!gps_power_readback_ok(readback)) {
        return 0;
    }
    // A pass needs a leading "1", and between the first "=" and the closing byte only decimal
    // digits, whose value is 3000.
    const size_t equals = readback.find('=');
    if (readback[0] != '1' || equals == std::string_view::npos || equals + 2 > size) {
        __builtin_trap();
    }
    unsigned long long value = 0;
    for (size_t i = equals + 1; i + 1 < size; ++i) {
        const char c = readback[i];
        if (c < '0' || c > '9') {
            __builtin_trap();
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 3000) {
            __builtin_trap();
        }
    }
    if (value != 3000) {
        __builtin_trap();
    }
    return 0;
}
