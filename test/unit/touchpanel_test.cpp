// The touch panel's calibration check: the numbers read as the library's linear module reads
// them, and the calibrations it refuses.

#include "hardware/ts_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <string>

namespace {

using Numbers = std::array<int, 7>;

TEST(TouchpanelCalibration, RefusesWhatWouldEndTheProcess) {
    struct Case {
        Numbers a;
        const char* fault; // null: usable
    };
    const char* const zero = "the divisor is 0";
    const char* const int_min = "it divides -2147483648 by -1";
    const Case cases[] = {
        {{1, 0, 0, 0, 1, 0, 1}, nullptr},
        {{-6, 5340, -1208220, -4186, -16, 16060980, 65536}, nullptr}, // as ts_calibrate writes
        {{2, 0, 10, 0, 3, 20, 0}, zero},
        {{0, 0, 0, 0, 0, 0, 0}, zero},
        {{0, 0, INT_MIN, 0, 1, 0, -1}, int_min},      // x' for every sample
        {{1, 0, 0, 0, 1, INT_MIN, -1}, int_min},      // y'
        {{-1, 0, 0, 0, -1, 0, -1}, int_min},          // x = -2147483648 reaches it
        {{0, 4, 0, 0, 4, 0, -1}, int_min},            // 4 * 2^29 wraps to it
        {{2, 0, 1, 0, 2, 1, -1}, nullptr},            // odd numerators only
        {{0, 0, INT_MAX, 0, 0, 5, -1}, nullptr},      // constants that are not it
        {{0, 0, INT_MIN, 0, 0, INT_MIN, 1}, nullptr}, // divided by 1
        {{8, 16, 4, 0, 0, 0, -1}, nullptr},           // multiples of 8, plus 4
    };
    for (const Case& c : cases) {
        const char* fault = touchpanel_calibration_fault(c.a);
        EXPECT_STREQ(fault, c.fault) << c.a[0] << ' ' << c.a[1] << ' ' << c.a[2] << ' ' << c.a[3]
                                     << ' ' << c.a[4] << ' ' << c.a[5] << ' ' << c.a[6];
    }
}

TEST(TouchpanelCalibration, ReadsTheNumbersAsTheLinearModuleDoes) {
    struct Case {
        const char* text; // null: no file
        Numbers a;
    };
    const Case cases[] = {
        {"1 2 3 4 5 6 7\n", {1, 2, 3, 4, 5, 6, 7}},
        {" 2\n0\t10 0 3 20 0 640 480\n", {2, 0, 10, 0, 3, 20, 0}},
        // Up to the first that is not a number; the rest keep the values without a file.
        {"2 0 10 0 3 20\n", {2, 0, 10, 0, 3, 20, 1}},
        {"2 0 10 x 3 20 0\n", {2, 0, 10, 0, 1, 0, 1}},
        {"", {1, 0, 0, 0, 1, 0, 1}},
        {nullptr, {1, 0, 0, 0, 1, 0, 1}},
        {"+5 -0 -2147483648 0 1 0 -1", {5, 0, INT_MIN, 0, 1, 0, -1}},
    };
    const std::string path = ::testing::TempDir() + "touchpanel_calibration";
    for (const Case& c : cases) {
        std::remove(path.c_str());
        if (c.text) {
            std::FILE* file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs(c.text, file);
            std::fclose(file);
        }
        EXPECT_EQ(touchpanel_read_calibration(path.c_str()), c.a) << (c.text ? c.text : "none");
    }
    std::remove(path.c_str());
}

} // namespace
