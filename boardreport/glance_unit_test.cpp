// The failure modes' grouping (a reason with its reading taken out) and board pages' file names.
#include "charts.hpp"
#include "glance.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace report;

struct Missed {
    double value;
    std::optional<double> min, max, above, below;
};

TEST(FailureMode, ReplacesTheReadingByTheLimitItMissed) {
    struct Case {
        const char* reason;
        std::optional<Missed> missed;
        const char* mode;
    };
    const Case cases[] = {
        // A reading on either side of a range: below and above apart, each reading alike.
        {"battery 3100 mV outside 3300..4250 mV", Missed{3100, 3300, 4250, {}, {}},
         "battery <3300 mV outside 3300..4250 mV"},
        {"battery 3050 mV outside 3300..4250 mV", Missed{3050, 3300, 4250, {}, {}},
         "battery <3300 mV outside 3300..4250 mV"},
        {"battery 3099.5 mV outside 3300..4250 mV", Missed{3099.5, 3300, 4250, {}, {}},
         "battery <3300 mV outside 3300..4250 mV"},
        {"battery 4300 mV outside 3300..4250 mV", Missed{4300, 3300, 4250, {}, {}},
         "battery >4250 mV outside 3300..4250 mV"},
        {"battery 3100 mV outside 3400..4200 mV", Missed{3100, 3400, 4200, {}, {}},
         "battery <3400 mV outside 3400..4200 mV"},
        // Not above a line; the reading equal to the line is the later number.
        {"no satellite above 44 dB-Hz (best CN 41)", Missed{41, {}, {}, 44, {}},
         "no satellite above 44 dB-Hz (best CN <=44)"},
        {"no satellite above 44 dB-Hz (best CN 44)", Missed{44, {}, {}, 44, {}},
         "no satellite above 44 dB-Hz (best CN <=44)"},
        {"the scan found 0 devices, 1 wanted", Missed{0, 1, {}, {}, {}},
         "the scan found <1 devices, 1 wanted"},
        {"the scan found 1 devices, 2 wanted", Missed{1, 2, {}, {}, {}},
         "the scan found <2 devices, 2 wanted"},
        {"temperature 85 C not below 80 C", Missed{85, {}, {}, {}, 80},
         "temperature >=80 C not below 80 C"},
        // The reading is not in the text, or met its limits: the reason stays.
        {"no satellite above 44 dB-Hz", Missed{41, {}, {}, 44, {}}, "no satellite above 44 dB-Hz"},
        {"samples 25, 20 wanted", Missed{25, 20, {}, {}, {}}, "samples 25, 20 wanted"},
        // No measurement with limits (a version 1 record): a number beside a range, outside it.
        {"battery 3000 mV outside 3300..4250 mV", std::nullopt,
         "battery <3300 mV outside 3300..4250 mV"},
        {"battery 4400 mV outside 3300..4250 mV", std::nullopt,
         "battery >4250 mV outside 3300..4250 mV"},
        {"battery 3000 mV outside 3300..4250 mV", Missed{3000, {}, {}, {}, {}},
         "battery <3300 mV outside 3300..4250 mV"},
        {"battery 3500 mV outside 3300..4250 mV", std::nullopt,
         "battery 3500 mV outside 3300..4250 mV"},
        // Other numbers are no readings.
        {"exit status 255: \"error\"", std::nullopt, "exit status 255: \"error\""},
        {"\"[GRAPHICS] CMDQ2 => fail\"", std::nullopt, "\"[GRAPHICS] CMDQ2 => fail\""},
        {"no \"[RTC] read : 2026-12-14\" line", std::nullopt,
         "no \"[RTC] read : 2026-12-14\" line"},
        {"timed out after 30 s", std::nullopt, "timed out after 30 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.missed) {
            Measurement m;
            m.value = c.missed->value;
            m.limits.min = c.missed->min;
            m.limits.max = c.missed->max;
            m.limits.above = c.missed->above;
            m.limits.below = c.missed->below;
            m.met = false;
            EXPECT_EQ(failure_mode(c.reason, &m), c.mode);
        } else {
            EXPECT_EQ(failure_mode(c.reason, nullptr), c.mode);
        }
    }
}

TEST(BoardFileName, KeepsSafeCharactersAndEncodesTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"SN004217", "SN004217.html"},
        {"line-1.SN7", "line-1.SN7.html"},
        {"a/b", "a_2fb.html"},
        {"../x", "_2e._2fx.html"},
        {"a_b", "a_5fb.html"},
        {"record 3f0c", "record_203f0c.html"},
    };
    for (const auto& [board, file] : cases) {
        EXPECT_EQ(board_file_name(board), file) << board;
    }
}

} // namespace
