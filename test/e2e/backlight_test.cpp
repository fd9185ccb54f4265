// BACKLIGHT: one read of the panel's brightness.

#include "e2e.hpp"
#include "sim/paths.hpp"

#include <string>

namespace {

using sim::paths::backlight;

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

// The failing cases need this line by itself: the process ends with status 255 before any end
// banner, so banners() cannot build their output.
const std::string backlight_start = "[BACKLIGHT] start test\n";

// At most 16 bytes of the node are printed. Of the 21 in cut_to_16_bytes the newline is among
// those lost, so the format's " \n" ends the same line. An empty node is no failure and leaves the
// value blank with status 0. A missing node prints "error" before "error 1", a failed read only
// "error 1".
INSTANTIATE_TEST_SUITE_P(
    , Backlight,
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

} // namespace
