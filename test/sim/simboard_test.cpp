// simboard, stopped by a signal, passes it on, and killed outright leaves its tool to the
// simboard's guardian: nothing it started outlives it.

#include "e2e.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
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

// Whether `pid` leads a session of its own (as the supervisor's guardian does).
bool leads_session(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    int session = 0;
    return std::getline(stat, text) && text.rfind(')') != std::string::npos &&
           std::sscanf(text.c_str() + text.rfind(')') + 2, "%*c %*d %*d %d", &session) == 1 &&
           session == pid;
}

class Simboard : public ::testing::TestWithParam<int> {};

TEST_P(Simboard, PassesTheSignalThatStopsItOnToTheTool) {
    const int signal = GetParam();
    const pid_t simboard = ::fork();
    ASSERT_GE(simboard, 0);
    if (simboard == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::execl(SIMBOARD, "simboard", "GPS", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The GPS test takes seconds; its tool is simboard's child, in a process group of its own
    // (simboard's other child, the supervisor's guardian, leads a session of its own).
    std::vector<int> tool;
    for (int i = 0; i < 500 && tool.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tool = processes(simboard, false);
        tool.erase(std::remove_if(tool.begin(), tool.end(), leads_session), tool.end());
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
}

INSTANTIATE_TEST_SUITE_P(Sim, Simboard, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace
