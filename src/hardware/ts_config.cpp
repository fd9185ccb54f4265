/*
 * Checks the calibration numbers before any touch filter is attached, so a file that would make
 * the linear step's division fatal is refused while the chain is still empty. The path comes from
 * the environment or the default, seven numbers are read from it, and their divisor is tested.
 * Only then is the table of links loaded, first to last. The numbers read here serve the check
 * alone and are not handed to the loader.
 */
#include "hardware/ts_config.hpp"

#include "hardware/ts_load_module.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

struct ChainLink {
    const char* module;
    const char* params;
    int raw;
};

// Order matters: the raw input link must stay first, and each later filter is stacked on the ones
// before it.
constexpr std::array<ChainLink, 5> builtin_chain = {{
    {"input", "grab_events=1", 1},
    {"pthres", "pmin=1", 0},
    {"variance", "delta=30", 0},
    {"dejitter", "delta=100", 0},
    {"linear", nullptr, 0},
}};

constexpr const char* default_calibration = "/etc/pointercal";

// Whether (c + a * x + b * y) / -1 can meet -2147483648 / -1 for some coordinates x and y: in
// 32-bit arithmetic the numerator takes exactly the values c + k * 2^n, where 2^n is the lowest
// bit set in a or b.
bool can_divide_int_min(int a, int b, int c) {
    const uint32_t terms = static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
    const uint32_t gap = 0x80000000u - static_cast<uint32_t>(c);
    if (terms == 0) {
        return gap == 0;
    }
    // Isolates the lowest set bit: a = 6, b = 4 give terms 6 and step 2, so c = 0 can reach the
    // minimum but c = 1 cannot.
    const uint32_t step = terms & (~terms + 1);
    return gap % step == 0;
}

} // namespace

const char* touchpanel_calibration_fault(const std::array<int, 7>& a) {
    if (a[6] == 0) {
        return "the divisor is 0";
    }
    if (a[6] == -1 &&
        (can_divide_int_min(a[0], a[1], a[2]) || can_divide_int_min(a[3], a[4], a[5]))) {
        return "it divides -2147483648 by -1";
    }
    return nullptr;
}

std::array<int, 7> touchpanel_read_calibration(const char* path) {
    std::array<int, 7> a = {1, 0, 0, 0, 1, 0, 1};
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return a;
    }
    if (std::FILE* file = std::fopen(path, "r")) {
        for (int& value : a) {
            // A failed conversion leaves its slot untouched, so a file holding "2 0 5" yields 2 0
            // 5 0 1 0 1.
            if (std::fscanf(file, "%d", &value) != 1) {
                break;
            }
        }
        std::fclose(file);
    }
    return a;
}

int ts_load_builtins(tsdev* ts) {
    for (const ChainLink& link : builtin_chain) {
        if (const int result = ts_load_builtin_module(ts, link.module, link.params, link.raw);
            result != 0) {
            return result;
        }
    }
    return 0;
}

int touchpanel_config(tsdev* ts) {
    const char* path = std::getenv("TSLIB_CALIBFILE");
    if (!path) {
        path = default_calibration;
    }
    if (const char* fault = touchpanel_calibration_fault(touchpanel_read_calibration(path))) {
        std::fprintf(stderr, "ts_config: calibration %s refused: %s\n", path, fault);
        return -1;
    }
    return ts_load_builtins(ts);
}
