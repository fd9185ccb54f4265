// The simulated board itself: nothing a run does may reach a host device or inherit the
// board's descriptors, no run outlives its time limit, and no testbed outlives its process
// for long.

#include "e2e.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Whether the process is gone; a zombie counts as gone.
bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end + 2, 1, "Z") == 0;
}

// Waits up to two seconds for the process to be gone.
bool dies(int pid) {
    for (int i = 0; i < 200 && !gone(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gone(pid);
}

} // namespace

TEST(SimulatedBoard, DeviceNodesTheScenarioLeavesOutAreBlocked) {
    sim::Board board; // provides no device at all
    // Each open fails with ENXIO, the answer of the testbed's blocking node: the host's own
    // /dev/mem, framebuffer, consoles, input devices and serial lines are never reached, and no
    // path of them falls through to the host's /dev (ENOENT there). The opens are read-only, so
    // that a node left unblocked cannot make a file on the host.
    const std::string nodes[] = {
        "mem",    "fb0",     "tty0",         "tty1",         "tty5",         "tty63",  "tty64",
        "tty255", "console", "input/event0", "input/event1", "input/event2", "ttySAC1"};
    std::string probe = "for n in";
    std::string refused;
    for (const std::string& node : nodes) {
        probe += " " + node;
        refused += "sh: 1: cannot open /dev/" + node + ": No such device or address\n";
    }
    probe += "; do (exec 3</dev/$n) && echo \"$n opened\"; done";
    expect_result(board.run("/bin/sh", {"sh", "-c", probe}), {"", refused, 2});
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
    sim::RunOptions options;
    options.time_limit = 1;
    // A grandchild in the background, which tells its process id.
    const sim::Result result =
        board.run("/bin/sh", {"sh", "-c", "sleep 60 & echo $!; sleep 60"}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.status, 128 + 9);
    EXPECT_LT(result.seconds, 5);
    const int grandchild = std::atoi(result.out.c_str());
    ASSERT_GT(grandchild, 0) << result.out;
    EXPECT_TRUE(dies(grandchild));
}

TEST(SimulatedBoard, TheToolStartsWithOnlyTheStandardDescriptors) {
    sim::Board board;
    // Descriptors the board itself holds: the device side of a pty, an ioctl socket.
    board.add_input_device(0, "gpio-keys");
    board.feed("/dev/input/event0", "x");
    // The shell lists its own descriptors through ls, its child.
    expect_result(board.run("/bin/sh", {"sh", "-c", "ls /proc/$$/fd"}), {"0\n1\n2\n", "", 0});
}

// A process killed outright leaves its testbed; the next one to look removes it, and only it:
// a testbed whose process still runs, or that names no process, stays.
TEST(SimulatedBoard, TestbedsOfProcessesThatNoLongerRunAreRemoved) {
    std::string tmp = std::string(std::getenv("TMPDIR")) + "/abandoned-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
    const std::string saved = std::getenv("TMPDIR");
    // A process that has ended: its id and start time, read while it is a zombie.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    const auto started = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        // After the name: the state, then fields 4 to 21, then the start time (field 22).
        for (int i = 3; i <= 22; ++i) {
            fields >> field;
        }
        return field;
    };
    const std::string gone = std::to_string(ended) + " " + started(ended) + "\n";
    ::waitpid(ended, nullptr, 0);
    const std::string alive = std::to_string(::getpid()) + " " + started(::getpid()) + "\n";
    const std::pair<const char*, std::string> testbeds[] = {
        {"umockdev.gone", gone}, {"umockdev.alive", alive}, {"umockdev.unmarked", ""}};
    for (const auto& [name, owner] : testbeds) {
        std::filesystem::create_directories(tmp + "/" + name + "/sys");
        if (!owner.empty()) {
            std::ofstream(tmp + "/" + name + "/owner") << owner;
        }
    }
    ::setenv("TMPDIR", tmp.c_str(), 1);
    sim::remove_abandoned_boards();
    ::setenv("TMPDIR", saved.c_str(), 1);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        left.push_back(entry.path().filename());
    }
    std::sort(left.begin(), left.end());
    std::filesystem::remove_all(tmp);
    EXPECT_EQ(left, (std::vector<std::string>{"umockdev.alive", "umockdev.unmarked"}));
}
