// simboard, stopped by a signal, passes it on, and killed outright leaves its tool to the
// tool's guardian: nothing it started outlives it, and the next simboard removes the testbed it
// left. Its command line: the usage, its mistakes, the scenarios.

#include "e2e.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The processes whose parent is `parent`, or (with `group`) those in the process group, that
// have not ended (zombies do not count).
std::vector<int> processes(int parent, bool group) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (pid <= 0 || !std::getline(stat, text) || text.rfind(')') == std::string::npos) {
            continue;
        }
        // After the name: state, parent, process group.
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + text.rfind(')') + 2, "%c %d %d", &state, &ppid, &pgrp) ==
                3 &&
            state != 'Z' && (group ? pgrp : ppid) == parent) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

// Whether `pid` runs simboard's own program: the supervisor's guardian is a fork of simboard
// that runs nothing else (it leads a session of its own only once it has started), while the
// tool has become boardtest.
bool runs_simboard(int pid) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error || exe == std::filesystem::canonical(SIMBOARD);
}

// A folder of the test's own for simboard's testbeds ($TMPDIR), removed at the end.
class PrivateTmp {
  public:
    PrivateTmp() {
        std::string pattern = std::string(std::getenv("TMPDIR")) + "/simboard-test.XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~PrivateTmp() {
        if (!path_.empty()) {
            std::filesystem::remove_all(path_);
        }
    }
    const std::string& path() const {
        return path_;
    }
    // The testbeds in the folder.
    std::vector<std::string> testbeds() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            found.push_back(entry.path().filename());
        }
        return found;
    }

  private:
    std::string path_;
};

// Starts simboard with `args` and $TMPDIR at `tmp`; its standard output and error go to files
// there (or standard output to /dev/null).
pid_t start_simboard(const std::vector<std::string>& args, const std::string& tmp,
                     bool keep_output) {
    std::vector<char*> argv{const_cast<char*>("simboard")};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string out = keep_output ? tmp + "/out" : "/dev/null";
    const std::string err = tmp + "/err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_fd, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execv(SIMBOARD, argv.data());
        ::_exit(127);
    }
    return pid;
}

std::string slurp(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class Simboard : public ::testing::TestWithParam<int> {};

TEST_P(Simboard, PassesTheSignalThatStopsItOnToTheTool) {
    const int signal = GetParam();
    const PrivateTmp tmp;
    ASSERT_FALSE(tmp.path().empty());
    const pid_t simboard = start_simboard({"GPS"}, tmp.path(), false);
    ASSERT_GE(simboard, 0);
    // The GPS test takes seconds; its tool is simboard's child, in a process group of its own
    // (simboard's other child is the supervisor's guardian).
    std::vector<int> tool;
    for (int i = 0; i < 500 && tool.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tool = processes(simboard, false);
        tool.erase(std::remove_if(tool.begin(), tool.end(), runs_simboard), tool.end());
    }
    ASSERT_EQ(tool.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(simboard, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(simboard, &status, 0), simboard);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // The tool ended before simboard did; anything it started goes soon after. Nothing passes a
    // SIGKILL on: then simboard's guardian ends the tool's whole group (the orphaned tool may stay
    // a zombie for whoever adopts it, so only the group's live processes are counted).
    if (signal != SIGKILL) {
        EXPECT_EQ(::kill(tool[0], 0), -1);
    }
    for (int i = 0; i < 200 && !processes(tool[0], true).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(processes(tool[0], true).empty());
    // Whatever simboard could not remove (its testbed, when killed outright), the next one
    // removes before it starts.
    const pid_t next = start_simboard({"BATTERY"}, tmp.path(), false);
    ASSERT_EQ(::waitpid(next, &status, 0), next);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tmp.testbeds(), (std::vector<std::string>{"err"}));
}

// How often the process's main thread has gone to sleep of its own accord.
long voluntary_switches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return -1;
}

// A console that nobody has opened yet sleeps until someone does (a farm may leave it so for
// hours): it does not wake to look, and a stop ends it at once.
TEST(SimboardConsole, WaitsForItsFirstClientAsleepAndStopsAtASignal) {
    const PrivateTmp tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string link = tmp.path() + "/console";
    const pid_t simboard = start_simboard({"--console", link}, tmp.path(), true);
    ASSERT_GE(simboard, 0);
    for (int i = 0; i < 6000 && slurp(tmp.path() + "/err").find("console on") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(slurp(tmp.path() + "/err").find("console on"), std::string::npos)
        << slurp(tmp.path() + "/err");
    const long before = voluntary_switches(simboard);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = voluntary_switches(simboard);
    ASSERT_GE(before, 0);
    // Looking every 20 ms would be some fifty times a second.
    EXPECT_LE(after - before, 3) << "simboard woke " << after - before << " times in a second";
    ::kill(simboard, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(simboard, &status, 0), simboard);
    EXPECT_EQ(status, 0);
    const std::string err = slurp(tmp.path() + "/err");
    EXPECT_EQ(err.substr(0, err.find('(')), "simboard: console on " + link + " ");
    EXPECT_EQ(err.substr(err.find(')')), "), board healthy\nsimboard: console stopped\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Sim, Simboard, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

const std::string usage =
    "usage: simboard [--scenario NAME] [--pictures DIR] [--] ARGS...\n"
    "       simboard --console PATH [--scenario NAME] [--share DIR]...\n"
    "       simboard --scenario list\n"
    "       simboard --help\n"
    "\n"
    "Runs boardtest with ARGS (a test's name) on a simulated board, passing its output and exit\n"
    "status through. With --console, keeps the board up and serves its serial console on a pty\n"
    "linked at PATH until SIGTERM.\n"
    "\n"
    "  --scenario NAME   the board: healthy (the default) or one with a fault; list shows them\n"
    "  --pictures DIR    save the pictures the panel showed as DIR/lcd-N.png\n"
    "  --console PATH    serve the board's console on a pty linked at PATH\n"
    "  --share DIR       show the host's DIR read-only inside the console (repeatable)\n"
    "  --help            show this text\n";
const std::string scenarios = "healthy        every device present and working\n"
                              "no-backlight   the backlight's brightness attribute is missing\n"
                              "flat-battery   the battery reads 3050 mV\n";

struct CommandLine {
    std::vector<std::string> args;
    Expected expected;
};

void PrintTo(const CommandLine& c, std::ostream* os) {
    *os << "simboard";
    for (const std::string& arg : c.args) {
        *os << " " << arg;
    }
}

class SimboardCommandLine : public ::testing::TestWithParam<CommandLine> {};

TEST_P(SimboardCommandLine, SaysWhatItDoes) {
    const PrivateTmp tmp;
    ASSERT_FALSE(tmp.path().empty());
    const pid_t simboard = start_simboard(GetParam().args, tmp.path(), true);
    int status = 0;
    ASSERT_EQ(::waitpid(simboard, &status, 0), simboard);
    const Expected& expected = GetParam().expected;
    EXPECT_EQ(slurp(tmp.path() + "/out"), expected.out);
    EXPECT_EQ(slurp(tmp.path() + "/err"), expected.err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected.status) << status;
    // No testbed is left, whatever the command did.
    std::vector<std::string> left = tmp.testbeds();
    EXPECT_EQ(left, (std::vector<std::string>{"err", "out"}));
}

const std::string battery = "[BATTERY] start test\n[BATTERY] 3912 mV\n[BATTERY] end test\n";

INSTANTIATE_TEST_SUITE_P(
    Sim, SimboardCommandLine,
    ::testing::Values(
        CommandLine{{"--help"}, {usage, "", 0}},
        CommandLine{{"-h", "BATTERY"}, {usage, "", 0}},
        CommandLine{{"--scenario", "list"}, {scenarios, "", 0}},
        CommandLine{{"--scenario", "?"}, {scenarios, "", 0}},
        CommandLine{{"--bogus", "BATTERY"}, {"", "simboard: unknown option --bogus\n" + usage, 2}},
        CommandLine{{"--scenario"}, {"", "simboard: --scenario needs a value\n" + usage, 2}},
        CommandLine{{"--scenario", "nope", "BATTERY"},
                    {"",
                     "simboard: unknown scenario nope (simboard --scenario list shows them)\n" +
                         usage,
                     2}},
        CommandLine{{"--share", "/", "BATTERY"},
                    {"", "simboard: --share is for --console\n" + usage, 2}},
        CommandLine{{"--console", "link", "BATTERY"},
                    {"", "simboard: --console runs no test of its own (BATTERY)\n" + usage, 2}},
        CommandLine{{"--scenario", "flat-battery", "BATTERY"},
                    {"[BATTERY] start test\n[BATTERY] 3050 mV\n[BATTERY] end test\n", "", 0}},
        CommandLine{{"--scenario", "no-backlight", "BACKLIGHT"},
                    {"[BACKLIGHT] start test\nerror\nerror 1\n", "", 255}},
        CommandLine{{"BATTERY"}, {battery, "", 0}},
        CommandLine{{"--", "BATTERY"}, {battery, "", 0}}),
    [](const ::testing::TestParamInfo<CommandLine>& info) {
        std::string name;
        for (const std::string& arg : info.param.args) {
            for (const char c : arg) {
                name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            }
            name += "_";
        }
        return name + std::to_string(info.index);
    });

} // namespace
