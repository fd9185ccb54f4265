// Fuzz target: any text as a GSV line. GPGSV must stay inside the line and the record.

#include "hardware/gps.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The satellite lines are of no interest here.
    return std::freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    gsv_record record;
    std::memset(&record, 0, sizeof record);
    const int result = GPGSV(line.data(), &record);
    if (result != 0 && result != 1) {
        __builtin_trap();
    }
    return 0;
}
