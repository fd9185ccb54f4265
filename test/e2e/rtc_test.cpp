// RTC: the clock's nodes, each after its prefix.

#include "e2e.hpp"
#include "sim/paths.hpp"

#include <string>
#include <vector>

namespace {

namespace paths = sim::paths;

// The newline that ends each line comes from the node's own text, so the attributes are set with a
// trailing "\n" and the prefixes expected without one.
TEST(Rtc, ClockNodesFollowTheirPrefixes) {
    sim::Board board;
    board.attribute(paths::rtc_settime, "2026-12-14 08:00:00\n");
    board.attribute(paths::rtc_readtime, "2026-12-14 08:00:04\n");
    const sim::Result result = board.run_tool({"RTC"});
    expect_result(result, {banners("RTC", "[RTC] write : 2026-12-14 08:00:00\n"
                                          "[RTC] read : 2026-12-14 08:00:04\n"),
                           "", 0});
    // Each prefix is out before its two-second pause, not held back until the node's text.
    EXPECT_GE(result.time_of("08:00:00\n") - result.time_of("[RTC] write : "), 1.9);
    EXPECT_GE(result.time_of("08:00:04\n") - result.time_of("[RTC] read : "), 1.9);
    // Two pauses of two seconds add up to 4.0 for the run, while each gap above is allowed a tenth
    // of a second less.
    EXPECT_GE(result.seconds, 4.0);
}

// C stdio buffers fully when the output is a file, so a prefix left unflushed could land after
// node text that reaches the descriptor by another route.
TEST(Rtc, ClockOutputInOrderInAFile) {
    sim::Board board;
    board.attribute(paths::rtc_settime, "08:00:00\n");
    board.attribute(paths::rtc_readtime, "08:00:04\n");
    sim::RunOptions options;
    options.out_to_file = true;
    expect_result(board.run_tool({"RTC"}, options),
                  {banners("RTC", "[RTC] write : 08:00:00\n[RTC] read : 08:00:04\n"), "", 0});
}

// With settime absent, nothing ends the write line, so the read prefix follows directly on it; the
// error goes to stderr and the status stays 0.
TEST(Rtc, ClockGoesOnWithoutANode) {
    sim::Board board;
    board.attribute(paths::rtc_readtime, "2026-12-14 08:00:04\n");
    expect_result(board.run_tool({"RTC"}),
                  {banners("RTC", "[RTC] write : [RTC] read : 2026-12-14 08:00:04\n"),
                   "cat: /sys/class/rtc/rtc0/settime: No such file or directory\n", 0});
}

} // namespace
