// boardrun holds whatever a test, the console, the operator or a signal does: bounded memory and
// report for any output, time limits that never wait on standard output, every way of ending,
// clean text and bare descriptors. Most cases run a stand-in for boardtest (a shell script that
// misbehaves as the case needs) in place of the real one.

#include "cases.hpp"
#include "run_test.hpp"
#include "supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A stand-in for boardtest in the board's working directory, run as `stand-in NAME`: `body` is
// shell. Each process it starts may note its id in the file `pids` there.
std::string stand_in(sim::Board& board, const std::string& body) {
    board.work_file("stand-in", "#!/bin/sh\n" + body);
    const std::string path = board.work_dir() + "/stand-in";
    if (::chmod(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "stand-in: cannot make " << path << " executable";
    }
    return path;
}

// A stand-in that starts the test and then hangs, noting its own id and its sleep's.
const char* const hanging = "echo $$ >> pids\n"
                            "echo \"[$1] start test\"\n"
                            "sleep 60 &\n"
                            "echo $! >> pids\n"
                            "wait\n";

// The processes the stand-ins noted that are still alive.
std::vector<int> alive_noted(const sim::Board& board) {
    std::vector<int> alive;
    const std::string pids = read_text(board.work_dir() + "/pids");
    for (size_t at = 0; at < pids.size();) {
        const size_t nl = pids.find('\n', at);
        const int pid = std::atoi(pids.substr(at, nl - at).c_str());
        at = nl == std::string::npos ? pids.size() : nl + 1;
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (pid > 0 && close != std::string::npos && stat[close + 2] != 'Z') {
            alive.push_back(pid);
        }
    }
    return alive;
}

// Waits up to `seconds` for every noted process to be gone; true when they are.
bool noted_gone_within(const sim::Board& board, double seconds) {
    const double until = supervisor::now() + seconds;
    while (!alive_noted(board).empty()) {
        if (supervisor::now() > until) {
            return false;
        }
        ::usleep(10000);
    }
    return true;
}

std::vector<std::string> args_with(const std::string& boardtest, std::vector<std::string> args) {
    args.insert(args.begin(), {"--boardtest", boardtest});
    return args;
}

// boardrun started directly through the supervisor, with its standard output on `out`, in the
// board's working directory, run to its end.
struct DirectRun {
    std::unique_ptr<supervisor::Child> child;
    DirectRun(const sim::Board& board, int out, const std::vector<std::string>& args) {
        supervisor::Command command;
        command.argv = {BOARDRUN_BINARY};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.directory = board.work_dir();
        command.out = out;
        command.time_limit = 60;
        child = std::make_unique<supervisor::Child>(command);
    }
    // Serves the child until `until` holds or it is done.
    template <typename Until> void serve(Until until) {
        while (!child->done() && !until()) {
            std::vector<pollfd> fds;
            child->fds(fds);
            ::poll(fds.data(), fds.size(), 10);
            child->service();
        }
    }
    void finish() {
        serve([] { return false; });
    }
};

// --- Output that has no end ----------------------------------------------------------------

TEST(Bounds, EndlessFloodIsCutByItsLimitWithABoundedReport) {
    sim::Board board;
    const std::string boardtest = stand_in(board, "yes \"[$1] flood of lines\"\n");
    board.work_file("line.plan", "GRAPHICS timeout=3\n");
    const sim::Result r =
        // -q: the lines come with the result, bounded as the record keeps them.
        run_boardrun(board,
                     args_with(boardtest, {"-q", "--plan", "line.plan", "--json", "report.json"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(results_only(r.out), ktap("not ok 1 GRAPHICS # TIMEOUT 3 seconds\n", 1));
    // The first and last thousand lines, and what lies between as one line.
    EXPECT_LT(r.out.size(), 80u * 1024);
    const size_t gap = r.out.find(" of standard output left out ...\n");
    ASSERT_NE(gap, std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("# [GRAPHICS] flood of lines\n"),
              std::string("KTAP version 1\n1..1\n").size());
    const std::string json_text = read_text(board.work_dir() + "/report.json");
    EXPECT_LT(json_text.size(), 512u * 1024);
    const Json json = Json::parse(json_text);
    const Json& test = json["tests"][0];
    EXPECT_EQ(test["verdict"], "timeout");
    EXPECT_GE(test["duration"].get<double>(), 3.0);
    EXPECT_LT(test["duration"].get<double>(), 4.5);
    EXPECT_EQ(test["lines"].size(), 2000u);
    EXPECT_GT(test["left_out"]["stdout"]["lines"].get<long>(), 10000);
    EXPECT_GT(test["left_out"]["stdout"]["bytes"].get<long>(), 200000);
}

// Each line is judged as it passes: a failure deep in a flood fails the test though the report
// leaves it out, and a line past the bound is judged by its start.
TEST(Bounds, FailureInTheMiddleOfAFloodFailsTheTest) {
    sim::Board board;
    const std::string boardtest = stand_in(board, "echo '[GRAPHICS] start test'\n"
                                                  "yes '[GRAPHICS] VRAM => ok' | head -n 200000\n"
                                                  "echo '[GRAPHICS] CMDQ => fail'\n"
                                                  "yes '[GRAPHICS] VRAM => ok' | head -n 200000\n"
                                                  "head -c 100000 /dev/zero | tr '\\0' x; echo\n"
                                                  "echo '[GRAPHICS] CMDQ => ok'\n"
                                                  "echo '[GRAPHICS] end test'\n");
    const sim::Result r =
        run_boardrun(board, args_with(boardtest, {"-q", "GRAPHICS", "--json", "report.json"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(results_only(r.out), ktap("not ok 1 GRAPHICS # \"[GRAPHICS] CMDQ => fail\"\n", 1));
    EXPECT_EQ(r.out.find("CMDQ => fail\n"), std::string::npos) << "the middle was not left out";
    EXPECT_NE(r.out.find("# " + std::string(4096, 'x') + " [cut]\n"), std::string::npos);
    const Json json = read_json(board);
    EXPECT_GT(json["tests"][0]["left_out"]["stdout"]["lines"].get<long>(), 390000);
}

// --- Standard output that nobody reads -----------------------------------------------------

// The console is not read for the first seconds of the run: the time limit fires on time, a
// SIGTERM is acted on at once, and the whole report comes once the console is read.
TEST(Console, UnreadStandardOutputHoldsNoLimitAndNoSignal) {
    sim::Board board;
    // GRAPHICS prints more than a pipe holds (and the report keeps), then hangs; BATTERY just
    // hangs.
    const std::string boardtest =
        stand_in(board, "if [ \"$1\" = GRAPHICS ]; then yes '" + std::string(100, 'a') +
                            "' | head -n 20000; fi\n" + hanging);
    board.work_file("line.plan", "GRAPHICS timeout=2\nBATTERY timeout=30\n");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    DirectRun run(board, ends[1],
                  args_with(boardtest, {"--plan", "line.plan", "--json", "report.json"}));
    ::close(ends[1]);
    const std::string json_path = board.work_dir() + "/report.json";
    // BATTERY starts once GRAPHICS timed out; a second later boardrun gets SIGTERM.
    const double start = supervisor::now();
    run.serve([&] { return supervisor::now() - start > 3.5; });
    ::kill(run.child->pid(), SIGTERM);
    const double signalled = supervisor::now();
    struct stat st {};
    run.serve([&] { return ::stat(json_path.c_str(), &st) == 0; });
    EXPECT_LT(supervisor::now() - signalled, 1.0) << "the SIGTERM waited on the console";
    const Json json = read_json(board);
    ASSERT_EQ(json["tests"].size(), 2u);
    EXPECT_EQ(json["tests"][0]["verdict"], "timeout");
    EXPECT_LT(json["tests"][0]["duration"].get<double>(), 2.5) << "the limit waited";
    EXPECT_EQ(json["tests"][1]["verdict"], "error");
    EXPECT_EQ(json["tests"][1]["reason"], "stopped by SIGTERM");
    EXPECT_TRUE(noted_gone_within(board, 1.0));
    EXPECT_FALSE(run.child->done()) << "boardrun ended before its report was read";
    // Now the console is read: the report comes whole.
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(ends[0]);
    run.finish();
    EXPECT_EQ(run.child->status(), 1);
    EXPECT_EQ(run.child->err().text(), "");
    EXPECT_EQ(results_only(out), ktap("not ok 1 GRAPHICS # TIMEOUT 2 seconds\n"
                                      "not ok 2 BATTERY # stopped by SIGTERM\n",
                                      2));
}

struct ClosedConsole : Case {
    bool full; // /dev/full; else a pipe whose reader has gone
    std::string err;
};

class Console : public ::testing::TestWithParam<ClosedConsole> {};

// A report that cannot be written stops the tests: one line on standard error, status 2, and
// the JSON record still written.
TEST_P(Console, ThatCannotTakeTheReportStopsTheRun) {
    sim::Board board;
    const std::string boardtest = stand_in(board, hanging);
    int out = -1;
    if (GetParam().full) {
        out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        out = ends[1];
    }
    ASSERT_GE(out, 0) << "the console fixture";
    DirectRun run(board, out, args_with(boardtest, {"--json", "report.json", "GPS", "BATTERY"}));
    ::close(out);
    run.finish();
    EXPECT_LT(run.child->seconds(), 5.0);
    EXPECT_EQ(run.child->err().text(), GetParam().err);
    EXPECT_EQ(run.child->status(), 2);
    const Json json = read_json(board);
    ASSERT_EQ(json["tests"].size(), 2u);
    EXPECT_EQ(json["tests"][0]["verdict"], "error");
    EXPECT_EQ(json["tests"][1]["verdict"], "error");
    EXPECT_TRUE(noted_gone_within(board, 1.0));
}

INSTANTIATE_TEST_SUITE_P(
    Run, Console,
    ::testing::Values(
        ClosedConsole{
            {"full"}, true, "boardrun: cannot write the report: No space left on device\n"},
        ClosedConsole{{"reader_gone"}, false, "boardrun: cannot write the report: Broken pipe\n"}),
    CaseName());

// --- Signals -------------------------------------------------------------------------------

// SIGHUP (the console hung up) and SIGQUIT stop the plan as SIGTERM does: every result is
// reported, the record written, and nothing of a test keeps running.
TEST(Stop, HangUpOneSecondIntoAParallelPlan) {
    for (const int signal : {SIGHUP, SIGQUIT}) {
        const std::string name = signal == SIGHUP ? "SIGHUP" : "SIGQUIT";
        SCOPED_TRACE(name);
        sim::Board board;
        const std::string boardtest = stand_in(board, hanging);
        auto sent = std::make_shared<bool>(false);
        board.add_model([sent, signal](double seconds, int pid) {
            if (!*sent && seconds >= 1.0) {
                *sent = true;
                ::kill(pid, signal);
            }
        });
        const sim::Result r =
            run_boardrun(board, args_with(boardtest, {"-j", "4", "--json", "report.json",
                                                      "BACKLIGHT", "RTC", "GPS", "BATTERY"}));
        EXPECT_TRUE(*sent);
        std::string body;
        int number = 0;
        for (const char* test : {"BACKLIGHT", "RTC", "GPS", "BATTERY"}) {
            body += std::string("# [") + test + "] start test\nnot ok " + std::to_string(++number) +
                    " " + test + " # stopped by " + name + "\n";
        }
        EXPECT_EQ(r.out, ktap(body, 4));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_json(board)["failed"], 4);
        EXPECT_TRUE(noted_gone_within(board, 0.5)) << "left running: " << alive_noted(board).size();
    }
}

// Killed outright (the OOM killer): no test outlives boardrun by more than a second, and the
// previous record stays as it was.
TEST(Stop, KilledBoardrunLeavesNoTestAndThePreviousRecord) {
    sim::Board board;
    const std::string boardtest = stand_in(board, hanging);
    const std::string previous = "{\"version\": 1, \"tests\": []}\n";
    board.work_file("report.json", previous);
    auto sent = std::make_shared<bool>(false);
    board.add_model([sent](double seconds, int pid) {
        if (!*sent && seconds >= 1.0) {
            *sent = true;
            ::kill(pid, SIGKILL);
        }
    });
    const sim::Result r = run_boardrun(
        board, args_with(boardtest, {"-j", "4", "--json", "report.json", "RTC", "GPS", "BATTERY"}));
    EXPECT_TRUE(*sent);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    ASSERT_FALSE(read_text(board.work_dir() + "/pids").empty()) << "no test ever started";
    EXPECT_TRUE(noted_gone_within(board, 1.0)) << "left running: " << alive_noted(board).size();
    EXPECT_EQ(read_text(board.work_dir() + "/report.json"), previous);
}

// --- The record's file ----------------------------------------------------------------------

const char* const passing_battery = "echo '[BATTERY] start test'\n"
                                    "echo '[BATTERY] 3900 mV'\n"
                                    "echo '[BATTERY] end test'\n";

// The temporaries of report.json beside it.
std::vector<std::string> temporaries(const sim::Board& board) {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(board.work_dir().c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string(entry->d_name).rfind(".report.json.", 0) == 0) {
                found.push_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    return found;
}

bool holds_record(const std::string& text) {
    return text.find("\"version\": 3") != std::string::npos &&
           text.find("\"name\": \"BATTERY\"") != std::string::npos && text.back() == '\n';
}

// --json FILE as sort -o writes: a regular file replaced whole with its mode kept, a device, a
// FIFO or a symbolic link written through and left as it is.
TEST(RecordFile, IsReplacedOrWrittenThroughAsSortDoes) {
    struct {
        const char* name;
        std::string json; // --json
        int status;
        std::string err;
    } const cases[] = {
        {"private_file", "report.json", 0, ""},
        {"new_file", "report.json", 0, ""},
        {"symbolic_link", "link.json", 0, ""},
        {"fifo", "report.fifo", 0, ""},
        {"null_device", "/dev/null", 0, ""},
        {"full_device", "/dev/full", 2, "boardrun: cannot write /dev/full: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;
        const std::string boardtest = stand_in(board, passing_battery);
        const std::string dir = board.work_dir() + "/";
        const std::string name = c.name;
        if (name == "private_file" || name == "symbolic_link") {
            board.work_file("report.json", "old\n");
            ASSERT_EQ(::chmod((dir + "report.json").c_str(), 0600), 0) << "file fixture";
        }
        if (name == "symbolic_link") {
            ASSERT_EQ(::symlink("report.json", (dir + "link.json").c_str()), 0) << "link fixture";
        }
        int reader = -1;
        if (name == "fifo") {
            ASSERT_EQ(::mkfifo((dir + "report.fifo").c_str(), 0600), 0) << "FIFO fixture";
            reader = ::open((dir + "report.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0) << "FIFO fixture";
        }
        struct stat before {};
        ::stat(c.json[0] == '/' ? c.json.c_str() : (dir + c.json).c_str(), &before);
        const mode_t mask = ::umask(022);
        const sim::Result r =
            run_boardrun(board, args_with(boardtest, {"--json", c.json, "BATTERY"}));
        ::umask(mask);
        EXPECT_EQ(r.out, ktap(diagnostics("[BATTERY] start test\n[BATTERY] 3900 mV\n"
                                          "[BATTERY] end test\n") +
                                  "ok 1 BATTERY\n",
                              1));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(temporaries(board), std::vector<std::string>());
        struct stat after {};
        if (name == "private_file" || name == "new_file") {
            ASSERT_EQ(::lstat((dir + "report.json").c_str(), &after), 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_mode & 07777, name == "new_file" ? 0644u : 0600u);
            EXPECT_TRUE(holds_record(read_text(dir + "report.json")));
        } else if (name == "symbolic_link") {
            ASSERT_EQ(::lstat((dir + "link.json").c_str(), &after), 0);
            EXPECT_TRUE(S_ISLNK(after.st_mode)) << "the link was replaced";
            ASSERT_EQ(::lstat((dir + "report.json").c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, 0600u);
            EXPECT_TRUE(holds_record(read_text(dir + "report.json")));
        } else if (name == "fifo") {
            std::string text;
            char buffer[65536];
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<size_t>(n));
            }
            ::close(reader);
            EXPECT_TRUE(holds_record(text)) << text;
            ASSERT_EQ(::lstat((dir + "report.fifo").c_str(), &after), 0);
            EXPECT_TRUE(S_ISFIFO(after.st_mode));
        } else {
            ASSERT_EQ(::lstat(c.json.c_str(), &after), 0);
            EXPECT_TRUE(S_ISCHR(after.st_mode)) << c.json << " is no longer a device";
            EXPECT_EQ(after.st_rdev, before.st_rdev);
        }
    }
}

// A boardrun killed outright leaves its temporary beside the record (the old record stays whole);
// the next boardrun that writes the record removes it.
TEST(RecordFile, KilledRunsTemporaryIsRemovedByTheNextRun) {
    sim::Board board;
    const std::string boardtest =
        stand_in(board, "if [ \"$1\" = GPS ]; then\n" + std::string(hanging) + "fi\n" +
                            passing_battery);
    auto sent = std::make_shared<bool>(false);
    board.add_model([sent](double seconds, int pid) {
        if (!*sent && seconds >= 1.0) {
            *sent = true;
            ::kill(pid, SIGKILL);
        }
    });
    const sim::Result killed =
        run_boardrun(board, args_with(boardtest, {"--json", "report.json", "BATTERY", "GPS"}));
    ASSERT_TRUE(*sent);
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_EQ(temporaries(board).size(), 1u) << "the killed run left no temporary";
    const sim::Result next = board.run(
        BOARDRUN_BINARY, {BOARDRUN_BINARY, "--boardtest", boardtest, "--json", "report.json",
                          "BATTERY"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(temporaries(board), std::vector<std::string>());
    EXPECT_TRUE(holds_record(read_text(board.work_dir() + "/report.json")));
}

// --- The operator's terminal ---------------------------------------------------------------

const char* const led_and_vibrator = "echo \"[$1] start test\"\n"
                                     "echo '[led-aux-bar] turn on'\n"
                                     "echo \"[$1] end test\"\n";

// A terminal at its end (here /dev/null) is an operator who is gone: the question fails at
// once, and the later tests that need a person are skipped.
TEST(Operator, TerminalAtEndOfFile) {
    sim::Board board;
    const std::string boardtest = stand_in(board, led_and_vibrator);
    board.work_file("line.plan", "LED\nVIBRATOR\nKEYPOWER\n");
    const sim::Result r = run_boardrun(
        board, args_with(boardtest, {"--operator", "--tty", "/dev/null", "--plan", "line.plan"}));
    EXPECT_EQ(r.out, ktap(diagnostics("[LED] start test\n[led-aux-bar] turn on\n[LED] end test\n") +
                              "# the operator's terminal closed\n"
                              "not ok 1 LED # the operator's terminal closed\n"
                              "ok 2 VIBRATOR # SKIP the operator's terminal closed\n"
                              "ok 3 KEYPOWER # SKIP the operator's terminal closed\n",
                          3));
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.seconds, 5.0) << "the question waited for its 30 seconds";
}

// The terminal hangs up while the question waits for its answer.
TEST(Operator, TerminalClosedMidQuestion) {
    sim::Board board;
    const std::string boardtest = stand_in(board, led_and_vibrator);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << "operator terminal: no pty";
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    auto transcript = std::make_shared<std::string>();
    board.add_model([master, transcript](double, int) mutable {
        char buffer[512];
        ssize_t n = 0;
        while (master >= 0 && (n = ::read(master, buffer, sizeof buffer)) > 0) {
            transcript->append(buffer, static_cast<size_t>(n));
        }
        if (master >= 0 && transcript->find("[y/n] ") != std::string::npos) {
            ::close(master); // the hang-up
            master = -1;
        }
    });
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    board.work_file("line.plan", "LED answer=20\nVIBRATOR\n");
    const sim::Result r = run_boardrun(
        board, args_with(boardtest, {"--operator", "--tty", path, "--plan", "line.plan"}));
    EXPECT_NE(transcript->find("[y/n] "), std::string::npos) << "never asked";
    EXPECT_EQ(results_only(r.out), ktap("not ok 1 LED # the operator's terminal closed\n"
                                        "ok 2 VIBRATOR # SKIP the operator's terminal closed\n",
                                        2));
    EXPECT_LT(r.seconds, 5.0) << "the question waited for its 20 seconds";
}

// ^S on the operator's terminal stops its output: the question waits, what is typed blind
// answers nothing, and after ^Q the question shows and its answer counts.
TEST(Operator, StoppedTerminalTakesNoBlindAnswer) {
    sim::Board board;
    const std::string boardtest = stand_in(board, std::string(led_and_vibrator) + "touch ended\n");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master, 0) << "operator terminal: no pty";
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    // Held open so that the terminal keeps its settings; flow control (IXON) on.
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << "operator terminal";
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    mode.c_iflag |= IXON;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    struct Far {
        std::string transcript, before_xon;
        double ended = -1;
        int step = 0;
    };
    auto far = std::make_shared<Far>();
    const std::string ended = board.work_dir() + "/ended";
    board.add_model([master, far, ended](double seconds, int) {
        char buffer[512];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
            far->transcript.append(buffer, static_cast<size_t>(n));
        }
        const auto type = [master](const char* text) {
            [[maybe_unused]] const ssize_t n = ::write(master, text, std::strlen(text));
        };
        struct stat st {};
        if (far->step == 0) {
            type("\x13"); // ^S
            far->step = 1;
        } else if (far->step == 1 && far->ended < 0 && ::stat(ended.c_str(), &st) == 0) {
            far->ended = seconds;
        } else if (far->step == 1 && far->ended >= 0 && seconds > far->ended + 0.5) {
            type("y\n"); // blind
            far->step = 2;
        } else if (far->step == 2 && seconds > far->ended + 1.5) {
            far->before_xon = far->transcript;
            type("\x11"); // ^Q
            far->step = 3;
        } else if (far->step == 3 && far->transcript.find("[y/n] ") != std::string::npos) {
            type("n\n");
            far->step = 4;
        }
    });
    const sim::Result r = run_boardrun(
        board, args_with(boardtest, {"--operator", "--tty", path, "LED"}));
    ::close(slave);
    ::close(master);
    EXPECT_EQ(far->step, 4) << "the far side did not get through its steps";
    EXPECT_EQ(far->before_xon.find("[y/n] "), std::string::npos) << "^S did not stop the output";
    EXPECT_EQ(results_only(r.out), ktap("not ok 1 LED # the operator answered no\n", 1));
}

// --- What the tests see and what the report shows ------------------------------------------

TEST(Text, ControlsAndBytesThatAreNotUtf8AreShownAsQuestionMarks) {
    sim::Board board;
    const std::string boardtest = stand_in(
        board, "printf '[BATTERY] start test\\n'\n"
               "printf 'bad \\377 del \\177 c1 \\302\\205 esc \\033[1m ok \\303\\251\\r\\n'\n"
               "printf '[BATTERY] 3900 mV\\n[BATTERY] end test\\n'\n");
    const sim::Result r =
        run_boardrun(board, args_with(boardtest, {"BATTERY", "--json", "report.json"}));
    EXPECT_EQ(r.out, ktap("# [BATTERY] start test\n"
                          "# bad ? del ? c1 ? esc ?[1m ok \xC3\xA9\n"
                          "# [BATTERY] 3900 mV\n"
                          "# [BATTERY] end test\n"
                          "ok 1 BATTERY\n",
                          1));
    EXPECT_EQ(read_json(board)["tests"][0]["lines"][1]["text"],
              "bad \xEF\xBF\xBD del \x7f c1 \xC2\x85 esc \x1b[1m ok \xC3\xA9\r");
}

// A test starts with standard input, output and error only: nothing boardrun holds or was
// given reaches it.
TEST(Text, TestStartsWithDescriptorsZeroToTwoOnly) {
    sim::Board board;
    const std::string boardtest = stand_in(board, "echo \"[$1] start test\"\n"
                                                  "exec ls /proc/self/fd\n");
    const sim::Result r = run_boardrun(board, args_with(boardtest, {"BACKLIGHT"}));
    // ls's own listing of the folder is the one more.
    EXPECT_EQ(results_only(r.out),
              ktap("not ok 1 BACKLIGHT # no end banner \"[BACKLIGHT] end test\"\n", 1));
    EXPECT_NE(r.out.find("# [BACKLIGHT] start test\n# 0\n# 1\n# 2\n# 3\nnot ok"), std::string::npos)
        << r.out;
}

// A daemon that leaves the test's session holding its output is not waited for: the test ends
// a second after its process, with a note, and the daemon goes.
TEST(Text, DaemonHoldingTheOutputIsNotWaitedFor) {
    sim::Board board;
    const std::string boardtest =
        stand_in(board, "echo '[BATTERY] start test'\n"
                        "setsid sh -c 'echo $$ >> pids; exec sleep 60' &\n"
                        "while [ ! -s pids ]; do sleep 0.05; done\n"
                        "echo '[BATTERY] 3900 mV'\n"
                        "echo '[BATTERY] end test'\n");
    const sim::Result r = run_boardrun(board, args_with(boardtest, {"BATTERY"}));
    EXPECT_EQ(r.out, ktap(diagnostics("[BATTERY] start test\n[BATTERY] 3900 mV\n"
                                      "[BATTERY] end test\n") +
                              "# the output stayed open after the test ended (a process that "
                              "left its group held it): not waited for\n"
                              "ok 1 BATTERY\n",
                          1));
    EXPECT_LT(r.seconds, 4.0);
    EXPECT_TRUE(noted_gone_within(board, 1.0));
}

} // namespace
