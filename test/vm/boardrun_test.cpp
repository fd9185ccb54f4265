// boardrun's automatic plan on the emulated board, with nobody at the board. GRAPHICS is left
// out: its register window is this machine's interrupt controller.

#include "emulated_board.hpp"
#include "operator.hpp"

#include <sstream>
#include <string>

namespace {

TEST(Boardrun, AutomaticPlanJudgesTheEmulatedBoard) {
    vm::Operator board_operator(board(), sim::healthy_gps());
    vm::RunOptions options;
    options.time_limit = 300;
    options.model = std::ref(board_operator);
    const vm::Result result =
        board().run("boardrun --no-operator BACKLIGHT RTC GPS GSM BLUETOOTH BATTERY", options);
    // The KTAP report's own lines; the tests' lines come between them as diagnostics.
    std::istringstream report(result.out);
    std::string verdicts;
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("# ", 0) != 0) {
            verdicts += line + "\n";
        }
    }
    // Only the backlight passes: the other attributes, the modem and the GPS power switch are the
    // board's own and missing here, and the report says which line showed it.
    EXPECT_EQ(verdicts,
              "KTAP version 1\n"
              "1..6\n"
              "ok 1 BACKLIGHT\n"
              "not ok 2 RTC # \"cat: can't open '/sys/class/rtc/rtc0/settime': No such file or "
              "directory\"\n"
              "not ok 3 GPS # \"[GPS] Can't Open GPS sysfs power control\"\n"
              "not ok 4 GSM # \"sh: can't open printCGMR: no such file\"\n"
              "not ok 5 BLUETOOTH # the Bluetooth module's power could not be switched\n"
              "not ok 6 BATTERY # the battery's voltage could not be read\n")
        << result.out;
    // The GPS stages themselves all passed over the 16550.
    EXPECT_NE(result.out.find("# [GPS] Signal testing OK\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
}

} // namespace
