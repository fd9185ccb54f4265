// The supervisor: bounded capture with its counts and times, lines as they pass, descriptors,
// time limits, the grace after the end, and a group that never outlives its owner.

#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using supervisor::Bounds;
using supervisor::Capture;
using supervisor::Child;
using supervisor::Command;
using supervisor::Line;
using supervisor::Stream;

std::string self_exe;

// Runs a child to its end.
void run(Child& child) {
    while (!child.done()) {
        std::vector<pollfd> fds;
        child.fds(fds);
        ::poll(fds.data(), fds.size(), supervisor::poll_timeout(child.next_wakeup()));
        child.service();
    }
}

Command program(std::vector<std::string> argv) {
    Command command;
    command.argv = std::move(argv);
    return command;
}

Command shell(const std::string& script) {
    Command command;
    command.argv = {"/bin/sh", "-c", script};
    return command;
}

std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text;
}

// Processes of group `group` (or the one process `pid`, when group is 0) that are still alive
// (not zombies), from /proc.
int alive(pid_t group, pid_t pid = 0) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string stat = read_text(std::string("/proc/") + entry->d_name + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        int pgrp = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %*d %d", &state, &pgrp) != 2) {
            continue;
        }
        const bool ours = group ? pgrp == group : std::atoi(entry->d_name) == pid;
        count += ours && state != 'Z' && state != 'X';
    }
    if (proc) {
        ::closedir(proc);
    }
    return count;
}

// --- Capture ---------------------------------------------------------------------------------

TEST(Capture, KeepsEverythingWithinItsBounds) {
    Capture capture(Stream::out, Bounds{});
    capture.add("one\ntw", 0.5);
    capture.add("o\n", 1.5);
    EXPECT_EQ(capture.text(), "one\ntwo\n");
    EXPECT_EQ(capture.arrivals(), (supervisor::Arrivals{{6, 0.5}, {8, 1.5}}));
    EXPECT_EQ(capture.left_out_bytes(), 0u);
    EXPECT_DOUBLE_EQ(supervisor::time_of(capture.text(), capture.arrivals(), "two"), 1.5);
    EXPECT_DOUBLE_EQ(supervisor::time_of(capture.text(), capture.arrivals(), "tw"), 0.5);
    EXPECT_LT(supervisor::time_of(capture.text(), capture.arrivals(), "one", 1), 0);
}

TEST(Capture, KeepsTheFirstAndLastPartsAndCountsTheRest) {
    Capture capture(Stream::out, Bounds{10, 10, 100});
    std::string all;
    for (int i = 0; i < 100000; ++i) {
        const std::string line = std::to_string(i) + "\n";
        capture.add(line, i);
        all += line;
    }
    EXPECT_EQ(capture.bytes(), all.size());
    const std::string kept = capture.text();
    EXPECT_EQ(kept, all.substr(0, 10) + all.substr(all.size() - 10));
    EXPECT_EQ(capture.left_out_bytes(), all.size() - 20);
    // The newlines among the left-out bytes: all but the five kept in "0\n1\n2\n3\n4\n" and
    // the two in "998\n99999\n".
    EXPECT_EQ(capture.left_out_lines(), 100000u - 7);

    std::vector<std::string> lines;
    std::vector<double> times;
    int gaps = 0;
    capture.lines(
        100,
        [&](const Line& l) {
            lines.push_back(std::string(l.text) + (l.cut ? "~" : ""));
            times.push_back(l.time);
        },
        [&] { lines.push_back("gap"), ++gaps; });
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2", "3", "4", "gap", "998~", "99999"}));
    EXPECT_EQ(gaps, 1);
    EXPECT_DOUBLE_EQ(times.back(), 99999);
}

TEST(Capture, CutsLinesLongerThanTheBound) {
    Capture capture(Stream::err, Bounds{});
    capture.add(std::string(50, 'x') + "\nshort\nlast", 1);
    std::vector<std::string> lines;
    capture.lines(
        8, [&](const Line& l) { lines.push_back(std::string(l.text) + (l.cut ? "~" : "")); },
        [] { FAIL() << "nothing was left out"; });
    EXPECT_EQ(lines, (std::vector<std::string>{"xxxxxxxx~", "short", "last"}));
}

TEST(LineCutter, HandsOverEachLineAsItPassesCutAtItsBound) {
    supervisor::LineCutter cutter(Stream::out, 4);
    std::vector<std::string> seen;
    const auto each = [&](const Line& l) {
        seen.push_back(std::string(l.text) + (l.cut ? "~" : "") + "@" +
                       std::to_string(static_cast<int>(l.time)));
    };
    cutter.feed("ab", 1, each);
    cutter.feed("c\n\nlonger than four", 2, each);
    cutter.feed(" still\nend", 3, each);
    cutter.finish(4, each);
    EXPECT_EQ(seen, (std::vector<std::string>{"abc@2", "@2", "long~@3", "end@4"}));
}

// --- Children --------------------------------------------------------------------------------

TEST(Child, CapturesBothStreamsWithTheExitStatus) {
    Command command = shell("echo out; echo err >&2; printf partial; exit 3");
    std::vector<std::string> lines;
    command.on_line = [&](const Line& l) {
        lines.push_back((l.stream == Stream::out ? "1:" : "2:") + std::string(l.text));
    };
    Child child(command);
    run(child);
    EXPECT_EQ(child.start_error(), "");
    EXPECT_EQ(child.status(), 3);
    EXPECT_FALSE(child.timed_out());
    EXPECT_EQ(child.out().text(), "out\npartial");
    EXPECT_EQ(child.err().text(), "err\n");
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1:partial"), lines.end());
}

TEST(Child, EnvironmentDirectoryAndInput) {
    Command command = shell("echo \"$ONLY:$HOME\"; pwd; cat");
    command.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
    command.directory = "/tmp";
    const int input = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0) << "the fixture's input file /etc/hostname";
    command.input = input;
    Child child(command);
    run(child);
    ::close(input);
    EXPECT_EQ(child.out().text(), "this:\n/tmp\n" + read_text("/etc/hostname"));
    EXPECT_EQ(child.status(), 0);
}

TEST(Child, StartsWithDescriptorsZeroToTwoOnly) {
    // A descriptor of ours that is not close-on-exec.
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    Child child(shell("ls /proc/self/fd"));
    run(child);
    ::close(leak);
    // ls's own directory descriptor is the one more.
    EXPECT_EQ(child.out().text(), "0\n1\n2\n3\n");
    // And standard input is /dev/null.
    Child input(shell("readlink /proc/self/fd/0"));
    run(input);
    EXPECT_EQ(input.out().text(), "/dev/null\n");
}

TEST(Child, SignalsStartAsTheDefaults) {
    // Ours ignores SIGPIPE (as boardrun does); an ignored signal would survive the exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ::sigaction(SIGPIPE, &ignore, &old);
    Child child(program({"/bin/grep", "SigIgn", "/proc/self/status"}));
    run(child);
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(child.out().text(), "SigIgn:\t0000000000000000\n");
}

TEST(Child, ProgramThatCannotStartGivesItsReason) {
    Child child(program({"/nonexistent/program"}));
    run(child);
    EXPECT_EQ(child.start_error(), "execve: No such file or directory");
    EXPECT_EQ(child.status(), 127);
    Child searched(program({"sh", "-c", "exit 4"}));
    run(searched);
    EXPECT_EQ(searched.start_error(), "");
    EXPECT_EQ(searched.status(), 4);
}

TEST(Child, TimeLimitKillsTheWholeGroup) {
    Command command = shell("sleep 100 & echo $!; sleep 100");
    command.time_limit = 0.3;
    Child child(command);
    const pid_t group = child.pid();
    run(child);
    EXPECT_TRUE(child.timed_out());
    EXPECT_EQ(child.status(), 128 + SIGKILL);
    EXPECT_GE(child.seconds(), 0.3);
    EXPECT_LT(child.seconds(), 2.0);
    EXPECT_EQ(alive(group), 0);
    const pid_t sleeper = std::atoi(child.out().text().c_str());
    ASSERT_GT(sleeper, 0) << child.out().text();
    EXPECT_EQ(alive(0, sleeper), 0);
}

TEST(Child, DaemonThatLeftTheSessionIsNotWaitedForAndIsKilled) {
    Command command = shell("setsid sh -c 'echo $$; exec sleep 30' & sleep 0.2; echo parent");
    command.grace = 0.5;
    Child child(command);
    const double start = supervisor::now();
    run(child);
    const double took = supervisor::now() - start;
    EXPECT_EQ(child.status(), 0);
    EXPECT_TRUE(child.output_held());
    EXPECT_LT(took, 3.0);
    const std::string out = child.out().text();
    const pid_t daemon = std::atoi(out.c_str());
    ASSERT_GT(daemon, 0) << out;
    EXPECT_NE(out.find("parent\n"), std::string::npos) << out;
    // SIGKILL is delivered at once; its end may take a moment.
    for (int i = 0; i < 100 && alive(0, daemon); ++i) {
        ::usleep(10000);
    }
    EXPECT_EQ(alive(0, daemon), 0);
}

TEST(Child, EndedChildWithoutHeldOutputIsDoneAtOnce) {
    Child child(shell("exit 0"));
    const double start = supervisor::now();
    run(child);
    EXPECT_LT(supervisor::now() - start, 0.5);
    EXPECT_FALSE(child.output_held());
}

TEST(Child, FloodStaysWithinItsBoundsAndEveryLineIsJudged) {
    Command command = shell("i=0; while [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done; "
                            "echo FAILURE; yes flood | head -c 2000000");
    command.bounds = Bounds{4096, 4096, 64};
    size_t lines = 0;
    bool failure = false;
    command.on_line = [&](const Line& l) {
        ++lines;
        failure = failure || l.text == "FAILURE";
    };
    Child child(command);
    run(child);
    EXPECT_TRUE(failure);
    EXPECT_EQ(lines, 20000u + 1 + 2000000 / 6 + 1);
    EXPECT_LE(child.out().text().size(), 8192u);
    EXPECT_EQ(child.out().bytes(), child.out().text().size() + child.out().left_out_bytes());
}

// The owner: started as this program with --owner, it starts a group that would sleep for
// long, with a daemon that left it holding its output; tells their ids and waits to be killed.
int owner_main() {
    Child child(shell("setsid sh -c 'echo $$; exec sleep 100' & sleep 100 & sleep 100"));
    while (child.out().text().find('\n') == std::string::npos && !child.done()) {
        std::vector<pollfd> fds;
        child.fds(fds);
        ::poll(fds.data(), fds.size(), 100);
        child.service();
    }
    std::printf("%d %d\n", child.pid(), std::atoi(child.out().text().c_str()));
    std::fflush(stdout);
    ::pause();
    return 0;
}

TEST(Guardian, GroupAndDaemonDieWithinASecondOfTheirOwnerKilled) {
    Command command;
    command.argv = {self_exe, "--owner"};
    Child owner(command);
    if (owner.start_error() == "execve: Exec format error") {
        // Under qemu's user-mode emulation (the ARM build's unit tests) this program cannot
        // start itself again.
        GTEST_SKIP() << "this program cannot run itself here: " << owner.start_error();
    }
    pid_t group = 0;
    pid_t daemon = 0;
    const double deadline = supervisor::now() + 10;
    while (daemon <= 0 && supervisor::now() < deadline && !owner.done()) {
        std::vector<pollfd> fds;
        owner.fds(fds);
        ::poll(fds.data(), fds.size(), 100);
        owner.service();
        std::sscanf(owner.out().text().c_str(), "%d %d", &group, &daemon);
    }
    ASSERT_GT(daemon, 0) << "the owner (this program again) did not tell its child's group: "
                         << owner.start_error() << owner.err().text();
    // The group's sh and its two sleeps, and the guardian, which holds the group's id.
    for (int i = 0; i < 100 && alive(group) < 3; ++i) {
        ::usleep(10000);
    }
    ASSERT_GE(alive(group), 3) << "the fixture's group never ran";
    ASSERT_EQ(alive(0, daemon), 1) << "the fixture's daemon never ran";
    ::kill(owner.pid(), SIGKILL);
    const double killed = supervisor::now();
    while ((alive(group) > 0 || alive(0, daemon) > 0) && supervisor::now() - killed < 5) {
        ::usleep(10000);
    }
    EXPECT_EQ(alive(group), 0);
    EXPECT_EQ(alive(0, daemon), 0);
    EXPECT_LT(supervisor::now() - killed, 1.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--owner") == 0) {
        return owner_main();
    }
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    self_exe.assign(path, n > 0 ? static_cast<size_t>(n) : 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
