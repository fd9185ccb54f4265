// VIBRATOR: two seconds on its brightness attribute.

#include "e2e.hpp"
#include "sim/paths.hpp"

#include <string>

namespace {

using sim::paths::vibrator;

// The attribute starts empty and the expected contents are the two writes end to end: 255, then 0.
TEST(Vibrator, RunsForTwoSeconds) {
    sim::Board board;
    board.attribute(vibrator, "");
    const sim::Result result = board.run_tool({"VIBRATOR"});
    expect_result(result, {banners("VIBRATOR"), "", 0});
    EXPECT_EQ(board.contents(vibrator), "2550");
    EXPECT_GE(result.seconds, 2.0);
    EXPECT_LT(result.seconds, 5.0);
}

// The second argument of time_of picks the occurrence, 0 for the first error line and 1 for the
// second. The lower bound of 1.8 leaves a little slack below two seconds.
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

// One error line is expected here, where the missing node gives two; neither run reaches the end
// banner.
TEST(Vibrator, FailingSwitchOffEndsTheProcess) {
    sim::Board board;
    board.break_node(vibrator, sim::Fault::failing_io);
    expect_result(board.run_tool({"VIBRATOR"}),
                  {"[VIBRATOR] start test\n[VIBRATOR] error\n", "", 255});
}

} // namespace
