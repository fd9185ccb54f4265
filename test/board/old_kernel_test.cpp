// boardrun's automatic plan on an old kernel's surface: the board's static boardrun and
// boardtest run under qemu-arm on an ARMv4T core, on the simulated board, with every system call
// that Linux 2.6.24 did not have answering ENOSYS (old_kernel_qemu.cpp holds the table and where
// its versions come from). GRAPHICS is left out: the simulated chip follows the tool with a
// tracer of this machine's layout.

#include "run_test.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

// A boardtest for boardrun to start: the static boardtest under the same emulator, which the
// filter and the mount namespace reach as they reach every child.
std::string boardtest_under_emulator(const sim::Board& board) {
    const std::string path = board.work_dir() + "/boardtest";
    std::ofstream(path) << "#!/bin/sh\nexec qemu-arm -cpu \"${SIM_ARM_CPU:-ti925t}\" -0 \"$0\" "
                           STATIC_BOARDTEST " \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(OldKernel, AutomaticPlanPassesWithoutTheNewerSystemCalls) {
    ::setenv("SIM_QEMU", OLD_KERNEL_QEMU, 1);
    sim::Board board;
    sim::make_healthy(board);
    sim::RunOptions options;
    options.time_limit = 150;
    // BLUETOOTH is left out: its lsusb and hcitool are this machine's, whose USB library needs
    // calls newer than 2.6.24 (a board of that age carries tools built for its kernel).
    const std::vector<std::string> argv = {
        STATIC_BOARDRUN, "--boardtest", boardtest_under_emulator(board), "-j", "2", "--json",
        "report.json", "BACKLIGHT", "RTC", "GPS", "GSM", "BATTERY"};
    const sim::Result r = board.run(STATIC_BOARDRUN, argv, options);
    ASSERT_EQ(r.fixture_error, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(results_only(r.out),
              ktap("ok 1 BACKLIGHT\nok 2 RTC\nok 3 GPS\nok 4 GSM\nok 5 BATTERY\n", 5))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The record's id came from the kernel's random device (no getrandom there).
    const Json json = read_json(board);
    EXPECT_EQ(json["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(json["passed"], 5);
}

} // namespace
