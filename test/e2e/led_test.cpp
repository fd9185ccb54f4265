// BACKLIGHT, LED and VIBRATOR on their brightness attributes.

#include "e2e.hpp"
#include "paths.hpp"

#include <string>

namespace {

using sim::paths::backlight;
using sim::paths::vibrator;
constexpr const char* red = sim::paths::led_red;
constexpr const char* blue = sim::paths::led_blue;
constexpr const char* orange = sim::paths::led_orange;

struct BacklightCase : Case {
    Node node;
    Expected expected;
};

class Backlight : public ::testing::TestWithParam<BacklightCase> {};

TEST_P(Backlight, PrintsTheBrightnessOrEndsTheProcess) {
    sim::Board board;
    place(board, backlight, GetParam().node);
    expect_result(board.run_tool({"BACKLIGHT"}), GetParam().expected);
}

const std::string backlight_start = "[BACKLIGHT] start test\n";

INSTANTIATE_TEST_SUITE_P(
    Lights, Backlight,
    ::testing::Values(
        // The node's own newline ends the value, and the format's " \n" follows as a line of
        // its own.
        BacklightCase{{"value"},
                      text("63\n"),
                      {banners("BACKLIGHT", "[backlight] brightness : 63\n \n"), "", 0}},
        BacklightCase{
            {"empty"}, text(""), {banners("BACKLIGHT", "[backlight] brightness :  \n"), "", 0}},
        BacklightCase{
            {"cut_to_16_bytes"},
            text("12345678901234567890\n"),
            {banners("BACKLIGHT", "[backlight] brightness : 1234567890123456 \n"), "", 0}},
        BacklightCase{{"missing"},
                      broken(sim::Fault::missing),
                      {backlight_start + "error\nerror 1\n", "", 255}},
        BacklightCase{{"read_fails"},
                      broken(sim::Fault::directory),
                      {backlight_start + "error 1\n", "", 255}}),
    CaseName());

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
    EXPECT_LT(result.seconds, 5.0);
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
    Lights, Led,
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

TEST(Vibrator, RunsForTwoSeconds) {
    sim::Board board;
    board.attribute(vibrator, "");
    const sim::Result result = board.run_tool({"VIBRATOR"});
    expect_result(result, {banners("VIBRATOR"), "", 0});
    EXPECT_EQ(board.contents(vibrator), "2550");
    EXPECT_GE(result.seconds, 2.0);
    EXPECT_LT(result.seconds, 4.0);
}

TEST(Vibrator, MissingNodeReportsTwiceTwoSecondsApart) {
    sim::Board board;
    board.break_node(vibrator, sim::Fault::missing);
    const sim::Result result = board.run_tool({"VIBRATOR"});
    expect_result(result, {"[VIBRATOR] start test\n[VIBRATOR] error\n[VIBRATOR] error\n", "", 255});
    const double first = result.time_of("[VIBRATOR] error\n", 0);
    const double second = result.time_of("[VIBRATOR] error\n", 1);
    ASSERT_GE(first, 0);
    EXPECT_GE(second - first, 1.8);
    EXPECT_LT(second - first, 3.0);
}

TEST(Vibrator, FailingSwitchOffEndsTheProcess) {
    sim::Board board;
    board.break_node(vibrator, sim::Fault::failing_io);
    expect_result(board.run_tool({"VIBRATOR"}),
                  {"[VIBRATOR] start test\n[VIBRATOR] error\n", "", 255});
}

} // namespace
