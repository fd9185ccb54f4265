// LED: the three LEDs lit in turn, one second each.

#include "e2e.hpp"
#include "sim/paths.hpp"

#include <string>

namespace {

constexpr const char* red = sim::paths::led_red;
constexpr const char* blue = sim::paths::led_blue;
constexpr const char* orange = sim::paths::led_orange;

struct LedCase : Case {
    Node red, blue, orange;
    Expected expected;
};

class Led : public ::testing::TestWithParam<LedCase> {};

// Each LED is lit for one second in turn, whatever fails, so every case takes three seconds.
TEST_P(Led, LightsEachLedInTurn) {
    const LedCase& c = GetParam();
    sim::Board board;
    place(board, red, c.red);
    place(board, blue, c.blue);
    place(board, orange, c.orange);
    const sim::Result result = board.run_tool({"LED"});
    expect_result(result, c.expected);
    EXPECT_GE(result.seconds, 3.0);
    EXPECT_LT(result.seconds, 6.0);
    // A plain file keeps each write at its descriptor's offset: "255", then "0", after what the
    // red node's read consumed.
    if (c.red.text) {
        EXPECT_EQ(board.contents(red), *c.red.text + "2550");
    }
    if (c.blue.text) {
        EXPECT_EQ(board.contents(blue), "2550");
    }
    if (c.orange.text) {
        EXPECT_EQ(board.contents(orange), "2550");
    }
}

const std::string led_lines = "[LED] start test\n[led-aux-bar] turn on \n";

INSTANTIATE_TEST_SUITE_P(
    , Led,
    ::testing::Values(
        LedCase{{"all_present"},
                text("0\n"),
                text(""),
                text(""),
                {led_lines + "[led-aux-bar] brightness : 0\n\n[LED] end test\n", "", 0}},
        LedCase{{"blue_missing"},
                text("0\n"),
                broken(sim::Fault::missing),
                text(""),
                {led_lines + "[led-aux-bar] brightness : 0\n\n[LED] end test\n", "", 0}},
        LedCase{{"orange_missing"},
                text("255\n"),
                text(""),
                broken(sim::Fault::missing),
                {led_lines + "[led-aux-bar] brightness : 255\n\n[led-aux-bar] error 1\n", "", 255}},
        LedCase{{"orange_write_fails"},
                text("0\n"),
                text(""),
                broken(sim::Fault::failing_io),
                {led_lines + "[led-aux-bar] brightness : 0\n\n[led-aux-bar] error 1\n", "", 255}},
        // A failed read of the red node leaves the brightness text empty.
        LedCase{{"red_missing"},
                broken(sim::Fault::missing),
                text(""),
                text(""),
                {led_lines + "[led-aux-bar] error\n[led-aux-bar] brightness : \n[LED] end test\n",
                 "", 0}},
        LedCase{{"red_read_fails"},
                broken(sim::Fault::failing_io),
                text(""),
                text(""),
                {led_lines + "[led-aux-bar] brightness : \n[LED] end test\n", "", 0}}),
    CaseName());
} // namespace
