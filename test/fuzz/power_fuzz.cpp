// Fuzz target: any bytes as the GPS power attribute's read-back.

#include "tests/gps.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view readback(reinterpret_cast<const char*>(data), size);
    // Nothing that does not start with "1" can pass.
    if (gps_power_readback_ok(readback) && readback[0] != '1') {
        __builtin_trap();
    }
    return 0;
}
