// The emulated board never outlives vmboard: whatever ends vmboard (its reader going, a signal,
// SIGKILL), during the boot or during a test, no process of that run is left two seconds later
// and its run folder is gone by the next start at the latest.
//
// The processes of a run are found by a marker of this test in vmboard's environment, which
// qemu and its guardian inherit; its run folder by vmboard's process ID in the folder's name.

#include "expect.hpp"
#include <base/io.hpp>
#include "session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A process found by the marker: its ID and its command line, arguments joined by blanks.
struct Process {
    pid_t pid;
    std::string command;
};

// Every process whose environment holds `marker` (a whole NAME=VALUE entry).
std::vector<Process> processes_with(const std::string& marker) {
    std::vector<Process> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string environment = read_file(entry.path().string() + "/environ");
        if (environment.find(std::string("\0", 1) + marker + '\0') == std::string::npos &&
            environment.rfind(marker + '\0', 0) != 0) {
            continue;
        }
        std::string command = read_file(entry.path().string() + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back({static_cast<pid_t>(std::stol(name)), command});
    }
    return found;
}

std::string listed(const std::vector<Process>& processes) {
    std::string text;
    for (const Process& p : processes) {
        text += std::to_string(p.pid) + ": " + p.command + "\n";
    }
    return text;
}

// Looks whether `done()` holds every 50 ms, for up to `seconds`.
bool wait_for(const std::function<bool()>& done, double seconds) {
    const auto start = Clock::now();
    while (!done()) {
        if (since(start) > seconds) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

enum class Reading { enough, ended, timed_out };

// Reads `fd` into `text` until `enough()` holds, the stream ends, or `seconds` have passed.
Reading read_until(const io::Fd& fd, std::string& text, double seconds,
                   const std::function<bool()>& enough) {
    const auto start = Clock::now();
    while (!enough()) {
        const double left = seconds - since(start);
        pollfd p{fd.get(), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            return Reading::timed_out;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            return Reading::ended;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return Reading::enough;
}

// One vmboard of this test, with its standard output and standard error on pipes of ours.
class Vmboard {
  public:
    explicit Vmboard(const std::vector<std::string>& args) {
        static int runs = 0;
        marker_ =
            "BOARDTEST_VM_TEST_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        out_.reset(out[0]);
        err_.reset(err[0]);
        io::Fd out_end(out[1]);
        io::Fd err_end(err[1]);
        std::vector<char*> argv = {const_cast<char*>(VMBOARD_BINARY)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out_end.get(), STDOUT_FILENO);
            ::dup2(err_end.get(), STDERR_FILENO);
            ::putenv(marker_.data());
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
    }
    // A run a case left behind is ended here, process by process, found by the marker.
    ~Vmboard() {
        for (const Process& p : processes_with(marker_)) {
            ::kill(p.pid, SIGKILL);
        }
        if (pid_ > 0 && !reaped_) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Vmboard(const Vmboard&) = delete;
    Vmboard& operator=(const Vmboard&) = delete;

    pid_t pid() const {
        return pid_;
    }
    std::vector<Process> processes() const {
        return processes_with(marker_);
    }
    // The process of this run that runs `program`; -1 when there is none.
    pid_t find(const std::string& program) const {
        for (const Process& p : processes()) {
            if (p.command.rfind(program + " ", 0) == 0) {
                return p.pid;
            }
        }
        return -1;
    }
    // The run folders of this vmboard in the emulated board's folder.
    std::vector<std::string> run_folders() const {
        const std::string prefix = "run-" + std::to_string(pid_) + "-";
        std::vector<std::string> folders;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(vm::default_dir(), error)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                folders.push_back(entry.path().string());
            }
        }
        return folders;
    }

    // Waits until qemu of this run runs beside its guardian.
    bool wait_for_qemu(double seconds) const {
        return wait_for([this] { return find("qemu-system-arm") > 0 && processes().size() >= 3; },
                        seconds);
    }
    // Waits until no process of this run is left.
    bool wait_for_end(double seconds) const {
        return wait_for([this] { return processes().empty(); }, seconds);
    }
    // Reads standard output until `text` is in it.
    bool wait_for_output(const std::string& text, double seconds) {
        return read_until(out_, out_text_, seconds, [&] {
                   return out_text_.find(text) != std::string::npos;
               }) == Reading::enough;
    }
    // Closes our end of its standard output, as `| head` does once it has its lines.
    void close_output() {
        out_.reset();
    }
    // Reads standard error until vmboard has closed it, for up to `seconds`.
    bool wait_for_error_end(double seconds) {
        return read_until(err_, err_text_, seconds, [] { return false; }) == Reading::ended;
    }
    const std::string& error_text() const {
        return err_text_;
    }
    // vmboard's wait status once it has ended, waiting for that up to `seconds` (it closes its
    // descriptors a moment before it can be waited for); -1 while it runs.
    int status(double seconds = 0) {
        const auto start = Clock::now();
        int status = 0;
        while (pid_ > 0 && !reaped_) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = status;
            } else if (since(start) >= seconds) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return status_;
    }

  private:
    std::string marker_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    io::Fd out_;
    io::Fd err_;
    std::string out_text_;
    std::string err_text_;
};

// The board's test run during the "during a test" cases.
const std::vector<std::string> lcd = {"LCD"};
const std::string lcd_started = "[LCD] start test\n";

// A boot takes 10-25 s on a loaded machine.
constexpr double boot_limit = 120;
// How long the board may outlive vmboard's end.
constexpr double grace = 2;

// Whether `text` ends with `end`.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Ends `vmboard` with `signal` (0: its reader goes) and checks that nothing of its run is left
// `grace` seconds later, and how it ended; gives its run folder.
std::string end_and_check(Vmboard& vmboard, int signal) {
    const std::vector<std::string> folders = vmboard.run_folders();
    EXPECT_EQ(folders.size(), 1u) << "the fixture: the run's folder is not where it was looked for";
    EXPECT_GE(vmboard.processes().size(), 2u) << "the fixture: the marker finds no qemu";
    EXPECT_EQ(vmboard.status(), -1) << "vmboard ended before the case ended it";
    if (signal == 0) {
        vmboard.close_output();
    } else {
        EXPECT_EQ(::kill(vmboard.pid(), signal), 0);
    }
    const auto ended = Clock::now();
    if (vmboard.wait_for_end(grace)) {
        std::printf("%s: nothing of the run left after %.2f s\n",
                    signal == 0 ? "reader closed" : strsignal(signal), since(ended));
    }
    const std::vector<Process> left = vmboard.processes();
    EXPECT_TRUE(left.empty()) << grace << " s after vmboard's end, still running:\n"
                              << listed(left);
    EXPECT_TRUE(vmboard.wait_for_error_end(grace)) << "vmboard's standard error is still open";

    const int status = vmboard.status(0.5);
    const std::string& err = vmboard.error_text();
    if (signal == 0) {
        // An ordinary end, with the status a shell gives a writer whose reader went.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 141) << "wait status " << status;
        EXPECT_TRUE(
            ends_with(err, "vmboard: standard output was closed: the board was powered off\n"))
            << err;
    } else {
        // It ends by the signal, after powering the board off when it could.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
        if (signal != SIGKILL) {
            EXPECT_TRUE(ends_with(err, std::string("vmboard: stopped by ") + strsignal(signal) +
                                           ": the board was powered off\n"))
                << err;
        }
    }
    return folders.empty() ? std::string() : folders[0];
}

struct EndCase : Case {
    bool during_boot; // else once the test has started
    int signal;       // 0: standard output's reader goes
};

class Ending : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ending, NoProcessOfTheRunOutlivesVmboardAndItsFolderGoes) {
    const EndCase& c = GetParam();
    Vmboard vmboard(lcd);
    if (c.during_boot) {
        ASSERT_TRUE(vmboard.wait_for_qemu(30))
            << "the fixture: qemu of the run never started beside its guardian";
    } else {
        ASSERT_TRUE(vmboard.wait_for_output(lcd_started, boot_limit))
            << "the fixture: the board never started the test\n"
            << vmboard.error_text();
    }
    const std::string folder = end_and_check(vmboard, c.signal);
    if (c.signal != SIGKILL) {
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        return;
    }
    // Killed, vmboard could not remove its folder: the next start does, before it starts qemu,
    // and leaves those of owners still running (this test, here). That start is ended with
    // SIGINT during its boot.
    const std::string living = vm::default_dir() + "/" + vm::run_folder_prefix(::getpid()) + "x";
    ASSERT_TRUE(std::filesystem::create_directory(living)) << "the fixture: " << living;
    Vmboard next(lcd);
    const bool started = next.wait_for_qemu(30);
    EXPECT_TRUE(std::filesystem::exists(living)) << living;
    std::filesystem::remove(living);
    ASSERT_TRUE(started) << "the fixture: qemu of the next run never started";
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    const std::string next_folder = end_and_check(next, SIGINT);
    EXPECT_FALSE(std::filesystem::exists(next_folder)) << next_folder;
}

INSTANTIATE_TEST_SUITE_P(Vmboard, Ending,
                         ::testing::Values(EndCase{{"ReaderClosedDuringATest"}, false, 0},
                                           EndCase{{"SighupDuringTheBoot"}, true, SIGHUP},
                                           EndCase{{"SigtermDuringATest"}, false, SIGTERM},
                                           EndCase{{"SigkillDuringTheBoot"}, true, SIGKILL},
                                           EndCase{{"SigkillDuringATest"}, false, SIGKILL}),
                         CaseName());

} // namespace
