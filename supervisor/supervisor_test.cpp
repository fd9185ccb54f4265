// The supervisor: bounded capture with its counts and times, lines as they pass, descriptors,
// time limits, the grace after the end, and a group that never outlives its owner.

#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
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

TEST(Child, WriterFasterThanItsReaderStillMeetsTheTimeLimit) {
    // The reader takes 2 ms over each piece: the pipe is never empty while `yes` runs.
    Command command = shell("yes");
    command.time_limit = 0.5;
    command.on_output = [](Stream, std::string_view, double) { ::usleep(2000); };
    Child child(command);
    const double start = supervisor::now();
    run(child);
    EXPECT_TRUE(child.timed_out());
    EXPECT_EQ(child.status(), 128 + SIGKILL);
    // Without a bound on each turn's reading this never ends.
    EXPECT_LT(supervisor::now() - start, 10.0);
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

// --- An old kernel: calls it lacks answer ENOSYS or EINVAL -----------------------------------

#if defined(__x86_64__)
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t this_arch = AUDIT_ARCH_ARM;
#else
constexpr uint32_t this_arch = 0;
#endif

// What Linux 2.6.24 (the oldest kernel the board build runs on) answers for the calls and flags
// the supervisor uses that came later. Versions from syscalls(2) and each call's manual page.
enum class Refuse { call, flags, option }; // the call, a flag in an argument, one option
struct Missing {
    const char* what;
    const char* since;
    long number;
    Refuse refuse;
    int arg;        // flags, option: which argument
    uint32_t value; // flags: a mask; option: the value
    int error;
};

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_clone3
#define SYS_clone3 435
#endif
#ifndef PR_SET_CHILD_SUBREAPER
#define PR_SET_CHILD_SUBREAPER 36
#endif

const Missing missing_calls[] = {
    {"pipe2", "2.6.27", SYS_pipe2, Refuse::call, 0, 0, ENOSYS},
    {"dup3", "2.6.27", SYS_dup3, Refuse::call, 0, 0, ENOSYS},
    {"socketpair(SOCK_CLOEXEC)", "2.6.27", SYS_socketpair, Refuse::flags, 1,
     SOCK_CLOEXEC | SOCK_NONBLOCK, EINVAL},
    {"socket(SOCK_CLOEXEC)", "2.6.27", SYS_socket, Refuse::flags, 1, SOCK_CLOEXEC | SOCK_NONBLOCK,
     EINVAL},
    {"accept4", "2.6.28", SYS_accept4, Refuse::call, 0, 0, ENOSYS},
    {"prctl(PR_SET_CHILD_SUBREAPER)", "3.4", SYS_prctl, Refuse::option, 0, PR_SET_CHILD_SUBREAPER,
     EINVAL},
    {"pidfd_open", "5.3", SYS_pidfd_open, Refuse::call, 0, 0, ENOSYS},
    {"clone3", "5.3", SYS_clone3, Refuse::call, 0, 0, ENOSYS},
    {"close_range", "5.9", SYS_close_range, Refuse::call, 0, 0, ENOSYS},
};

// Installs a seccomp filter that answers as the old kernel does. False: the filter could not be
// installed (no seccomp filters here, as under qemu's user mode).
bool act_old_kernel() {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const Missing& m : missing_calls) {
        const uint32_t refuse = SECCOMP_RET_ERRNO | static_cast<uint32_t>(m.error);
        const uint32_t arg = static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * m.arg);
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (m.refuse == Refuse::call) {
            filter.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(m.number), 0, 1));
        } else {
            filter.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(m.number), 0, 3));
            filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg)); // the low half
            filter.push_back(BPF_JUMP(
                BPF_JMP | (m.refuse == Refuse::flags ? BPF_JSET : BPF_JEQ) | BPF_K, m.value, 0, 1));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return this_arch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a fork of this process, under the filter: what the supervisor must still do. Returns the
// fork's exit status: 0, 1 with the faults on standard error, 77 when no filter could be made.
int run_on_old_kernel() {
    if (!act_old_kernel()) {
        return 77;
    }
    int faults = 0;
    auto expect = [&faults](bool held, const std::string& what) {
        if (!held) {
            std::fprintf(stderr, "on the old kernel: %s\n", what.c_str());
            ++faults;
        }
    };
    // The fixture fires: each of these is refused.
    int ends[2];
    expect(::syscall(SYS_pipe2, ends, O_CLOEXEC) == -1 && errno == ENOSYS,
           "the fixture's filter let pipe2 through");
    expect(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1 && errno == EINVAL,
           "the fixture's filter let socketpair(SOCK_CLOEXEC) through");
    expect(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == -1 && errno == EINVAL,
           "the fixture's filter let PR_SET_CHILD_SUBREAPER through");
    expect(!supervisor::adopt_orphans(), "adopt_orphans() claimed a subreaper");

    const int leak = ::open("/dev/null", O_RDONLY); // not close-on-exec
    Child listing(shell("ls /proc/self/fd; echo err >&2; exit 3"));
    run(listing);
    ::close(leak);
    expect(listing.start_error().empty(), "a child did not start: " + listing.start_error());
    expect(listing.out().text() == "0\n1\n2\n3\n", "descriptors: " + listing.out().text());
    expect(listing.err().text() == "err\n", "standard error: " + listing.err().text());
    expect(listing.status() == 3, "status " + std::to_string(listing.status()));

    Child missing(program({"/nonexistent/program"}));
    run(missing);
    expect(missing.start_error() == "execve: No such file or directory",
           "the start error: " + missing.start_error());
    expect(missing.status() == 127, "status " + std::to_string(missing.status()));

    Command limited = shell("sleep 100 & echo $!; sleep 100");
    limited.time_limit = 0.3;
    Child slow(limited);
    const pid_t group = slow.pid();
    run(slow);
    const pid_t sleeper = std::atoi(slow.out().text().c_str());
    expect(slow.timed_out() && slow.status() == 128 + SIGKILL, "the time limit did not act");
    for (int i = 0; i < 100 && (alive(group) || alive(0, sleeper)); ++i) {
        ::usleep(10000); // without a subreaper its group's end is init's to see
    }
    expect(sleeper > 0 && alive(group) == 0 && alive(0, sleeper) == 0,
           "the group outlived the time limit");
    return faults ? 1 : 0;
}

TEST(OldKernel, FallsBackWhereNewerCallsAnswerENOSYSorEINVAL) {
    std::fflush(nullptr);
    const pid_t fork = ::fork();
    ASSERT_GE(fork, 0);
    if (fork == 0) {
        ::_exit(run_on_old_kernel());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(fork, &status, 0), fork);
    ASSERT_TRUE(WIFEXITED(status)) << "the fork ended with status " << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no seccomp filter can be installed here (the fixture that acts as the "
                        "old kernel)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see standard error";
}

// --- Daemons: whatever a test starts ends with it ---------------------------------------------

// A scratch folder of the case's own, removed with what is in it.
struct Scratch {
    std::string path;
    Scratch() {
        char name[] = "/tmp/supervisor-test.XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~Scratch() {
        if (!path.empty()) {
            std::system(("rm -rf '" + path + "'").c_str());
        }
    }
    std::string file(const std::string& name) const {
        return path + "/" + name;
    }
};

// A daemon as daemon(3) makes one: started from a subshell that ends at once (so the daemon's
// parent is gone), in a session of its own, with its output closed; its id goes to ./daemon.
constexpr const char* start_daemon = "( setsid sleep 100 </dev/null >&- 2>&- & echo $! >daemon ); "
                                     "kill -0 $(cat daemon) && echo daemon running; ";
// Kills every child of the owner but this shell (the owner's guardian among them).
constexpr const char* kill_guardian =
    "n=0; for p in $(cat /proc/$PPID/task/*/children); do "
    "[ $p = $$ ] || { kill -9 $p && n=$((n+1)); }; done; echo killed $n; ";

struct DaemonCase {
    const char* name;
    const char* script; // after start_daemon
    double time_limit; // long enough for the daemon to start on a loaded machine
    int status;
    const char* out; // after "daemon running\n"
};

constexpr DaemonCase daemon_cases[] = {
    {.name = "an ordinary end", .script = "exit 0", .time_limit = 0, .status = 0, .out = ""},
    {.name = "its time limit",
     .script = "sleep 100",
     .time_limit = 2,
     .status = 128 + SIGKILL,
     .out = ""},
    {.name = "a kill of its own group",
     .script = "kill -9 0",
     .time_limit = 0,
     .status = 128 + SIGKILL,
     .out = ""},
    {.name = "a kill of its guardian",
     .script = kill_guardian,
     .time_limit = 0,
     .status = 0,
     .out = "killed 1\n"},
};

TEST(Daemon, ThatLeftItsSessionAndClosedItsOutputEndsWithTheTest) {
    if (!supervisor::adopt_orphans()) {
        ASSERT_NE(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
            << "adopt_orphans() refused where the kernel has a child subreaper";
        GTEST_SKIP() << "no child subreaper here (a kernel before 3.4, or qemu's user mode)";
    }
    for (const DaemonCase& c : daemon_cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch;
        Command command = shell(std::string(start_daemon) + c.script);
        command.directory = scratch.path;
        command.time_limit = c.time_limit;
        Child child(command);
        run(child);
        const pid_t daemon = std::atoi(read_text(scratch.file("daemon")).c_str());
        ASSERT_GT(daemon, 0) << "the fixture's daemon never started: " << child.err().text();
        EXPECT_EQ(child.out().text(), std::string("daemon running\n") + c.out);
        EXPECT_EQ(child.status(), c.status);
        EXPECT_FALSE(child.output_held());
        // Gone when the child is done: killed and reaped, not merely signalled.
        EXPECT_EQ(alive(0, daemon), 0);
        EXPECT_EQ(::kill(daemon, 0), -1);
    }
}

// The owner: started as this program with --owner SCRIPT FOLDER, it adopts orphans as boardrun
// does and runs the script in FOLDER until it is killed.
int owner_main(const char* script, const char* folder) {
    supervisor::adopt_orphans();
    Command command = shell(script);
    command.directory = folder;
    Child child(command);
    while (!child.done()) {
        std::vector<pollfd> fds;
        child.fds(fds);
        ::poll(fds.data(), fds.size(), supervisor::poll_timeout(child.next_wakeup()));
        child.service();
    }
    return 0;
}

struct OwnerCase {
    const char* name;
    const char* setup;  // tells ./pids "GROUP DAEMON"
    const char* action; // once ./go is there; empty: the owner is killed with SIGKILL
};

// The owner's process group, from its stat line (the name holds no space).
#define OWNER_GROUP "$(set -- $(cat /proc/$PPID/stat); echo $5)"
#define WAIT_FOR_GO "while [ ! -e go ]; do sleep 0.05; done; "

constexpr OwnerCase owner_cases[] = {
    {.name = "a daemon that holds the output",
     .setup = "setsid sh -c 'exec sleep 100' & echo $$ $! >pids; ",
     .action = ""},
    {.name = "a daemon that closed its output",
     .setup = "( setsid sleep 100 </dev/null >&- 2>&- & echo $$ $! >pids ); ",
     .action = ""},
    {.name = "a daemon, after the test killed the guardian (another takes its place)",
     .setup = "old=$(cat /proc/$PPID/task/*/children | tr ' ' '\\n' | grep -vx $$); "
              "kill -9 $old || exit 9; "
              "until cat /proc/$PPID/task/*/children | tr ' ' '\\n' | grep -vx -e $$ -e $old "
              "| grep -q .; do sleep 0.05; done; "
              "( setsid sleep 100 </dev/null >&- 2>&- & echo $$ $! >pids ); ",
     .action = ""},
    {.name = "a daemon, the test killing its owner's process group",
     .setup = "( setsid sleep 100 </dev/null >&- 2>&- & echo $$ $! >pids ); ",
     .action = "kill -9 -" OWNER_GROUP "; "},
};

TEST(Guardian, GroupAndDaemonsDieWithinASecondOfTheirOwnersEnd) {
    for (const OwnerCase& c : owner_cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch;
        Command command;
        command.argv = {self_exe, "--owner",
                        std::string(c.setup) + WAIT_FOR_GO + c.action + "sleep 100", scratch.path};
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
            ::poll(fds.data(), fds.size(), 50);
            owner.service();
            std::sscanf(read_text(scratch.file("pids")).c_str(), "%d %d", &group, &daemon);
        }
        ASSERT_GT(daemon, 0) << "the owner (this program again) did not start the fixture: "
                             << owner.start_error() << owner.err().text();
        ASSERT_GE(alive(group), 1) << "the fixture's group never ran";
        ASSERT_EQ(alive(0, daemon), 1) << "the fixture's daemon never ran";
        ::close(::open(scratch.file("go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!*c.action) {
            ::kill(owner.pid(), SIGKILL);
        }
        const double killed = supervisor::now();
        while (alive(0, owner.pid()) && supervisor::now() - killed < 5) {
            ::usleep(10000);
        }
        ASSERT_EQ(alive(0, owner.pid()), 0) << "the owner never ended";
        const double ended = supervisor::now();
        while ((alive(group) > 0 || alive(0, daemon) > 0) && supervisor::now() - ended < 5) {
            ::usleep(10000);
        }
        EXPECT_EQ(alive(group), 0);
        EXPECT_EQ(alive(0, daemon), 0);
        EXPECT_LT(supervisor::now() - ended, 1.0);
        owner.finish();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--owner") == 0) {
        return owner_main(argv[2], argv[3]);
    }
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    self_exe.assign(path, n > 0 ? static_cast<size_t>(n) : 0);
    // As boardrun does: every child of this process is the supervisor's (the forks of
    // OldKernel start afresh).
    supervisor::adopt_orphans();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
