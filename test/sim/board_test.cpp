// The simulated board itself: nothing a run does may reach a host device, and no run outlives
// its time limit.

#include "e2e.hpp"

#include <string>

TEST(SimulatedBoard, DeviceNodesTheScenarioLeavesOutAreBlocked) {
    sim::Board board; // provides no device at all
    // Each open fails with ENXIO, the answer of the testbed's blocking node: the host's own
    // /dev/mem, framebuffer, consoles, input devices and serial lines are never reached.
    const std::string probe =
        "for n in mem fb0 tty0 tty1 tty5 tty63 console input/event0 input/event1 input/event2 "
        "ttySAC1; do (exec 3<>/dev/$n) 2>/dev/null && echo \"$n opened\" || echo \"$n blocked\"; "
        "done; exec 3</dev/mem";
    const sim::Result result = board.run("/bin/sh", {"sh", "-c", probe});
    expect_result(result, {"mem blocked\nfb0 blocked\ntty0 blocked\ntty1 blocked\ntty5 blocked\n"
                           "tty63 blocked\nconsole blocked\ninput/event0 blocked\n"
                           "input/event1 blocked\ninput/event2 blocked\nttySAC1 blocked\n",
                           "sh: 1: cannot open /dev/mem: No such device or address\n", 2});
}

TEST(SimulatedBoard, SysfsIsTheBoardsNotTheHosts) {
    sim::Board board;
    board.attribute("/sys/class/rtc/rtc0/readtime", "12:00:00\n");
    const sim::Result result =
        board.run("/bin/sh", {"sh", "-c", "cat /sys/class/rtc/rtc0/readtime; ls /sys/class"});
    expect_result(result, {"12:00:00\nrtc\n", "", 0});
}

TEST(SimulatedBoard, ARunThatHangsIsStoppedWithEverythingItStarted) {
    sim::Board board;
    board.work_file("marker", "");
    sim::RunOptions options;
    options.time_limit = 1;
    // The grandchild would touch the marker's twin after five seconds if it survived.
    const sim::Result result =
        board.run("/bin/sh", {"sh", "-c", "(sleep 5; touch late) & sleep 60"}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.status, 128 + 9);
    EXPECT_LT(result.seconds, 5);
}
