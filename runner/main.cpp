// boardrun: runs boardtest's tests as a plan, each as a child with a time limit, judges each
// from its lines and exit status, asks the operator where a person must look, and reports KTAP
// on standard output (and, on request, a JSON record).
//
//     boardrun                       every automatic test
//     boardrun -j 4 --json out.json  side by side where they share no device
//     boardrun --plan line.plan      a factory plan with its own limits and settings

#include "io.hpp"
#include "measure.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "verdict.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef BOARDRUN_VERSION
// Used when the build defines no version. It is what --version prints, and it also goes into the
// record.
#define BOARDRUN_VERSION "0"
#endif
#ifndef BOARDTEST_VERSION
#define BOARDTEST_VERSION ""
#endif

namespace {

constexpr const char* program = "boardrun";
constexpr int exit_runner_error = 2;

// Flushes standard output first, so results already printed come before the message. It exits with
// status 2, which keeps the runner's own errors apart from status 1 for a failed test.
[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(exit_runner_error);
}

// The tool's own owner of a file descriptor.
using io::Fd;

// With detect, a terminal that cannot be opened just means that nobody is there. With present, the
// same failure ends the program, and with absent the terminal is never opened.
enum class OperatorMode { detect, present, absent };

struct Config {
    std::string boardtest;
    std::string plan_file;
    std::string json_file;
    std::string dut, station; // for the record
    std::string tty = "/dev/tty";
    int jobs = 1;
    // Extra runs after the first, handed to the plan parser and to the entries built from names.
    int retries = 0;
    OperatorMode operator_mode = OperatorMode::detect;
    bool list = false;
    // Tests named on the command line. They are added after the entries of a plan file and do not
    // replace them.
    std::vector<std::string> names;
};

void print_usage(FILE* to) {
    std::fprintf(
        to,
        "Usage: %s [OPTIONS] [NAME...]\n"
        "Runs boardtest's tests NAME... (by default every automatic test), judges each from its\n"
        "lines and exit status, and reports KTAP version 1 on standard output.\n"
        "\n"
        "Options:\n"
        "  -b, --boardtest=PATH  the boardtest to run (default: the one beside boardrun)\n"
        "  -p, --plan=FILE       run the tests FILE lists, one a line with its settings\n"
        "  -j, --jobs=N          run up to N tests side by side when they share no device\n"
        "      --json=FILE       also write every result, line and value to FILE as JSON\n"
        "      --dut=ID          the board's identity (serial number), for the record\n"
        "      --station=NAME    the test station, for the record (default: the host name)\n"
        "      --operator        a person answers on the operator's terminal\n"
        "      --no-operator     nobody is there: skip the tests that need a person\n"
        "      --tty=PATH        the operator's terminal (default /dev/tty)\n"
        "  -r, --retries=N       run a failed test again, up to N more times\n"
        "  -l, --list            list the tests with their kind, devices and time limit\n"
        "  -h, --help            show this help and exit\n"
        "  -V, --version         show the version and exit\n"
        "\n"
        "Without --operator or --no-operator, an operator is there when the terminal opens.\n"
        "Exit status: 0 when every test passed or was skipped, 1 when a test failed, timed out\n"
        "or was stopped, 2 on boardrun's own errors (bad plan, unknown name or option).\n",
        program);
}

// The bound also keeps the cast to int in range, since callers pass small maxima such as 64 and
// 100.
int number_option(const char* option, const char* text, long most) {
    long value = 0;
    if (!run::parse_count(text, value) || value > most) {
        die("bad number '%s' for %s", text, option);
    }
    return static_cast<int>(value);
}

// boardtest beside our own executable.
std::string default_boardtest() {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "boardtest";
    }
    std::string path(self, static_cast<size_t>(n));
    // The directory keeps its slash: /opt/bin/boardrun gives /opt/bin/boardtest. Without any
    // slash, rfind returns npos, adding 1 wraps to 0, and the plain name is left.
    return path.substr(0, path.rfind('/') + 1) + "boardtest";
}

Config parse_config(int argc, char** argv) {
    // Long options without a short letter start at 256, above any character code, so they cannot
    // collide with 'b' or 'p' in the switch.
    enum { opt_json = 256, opt_operator, opt_no_operator, opt_tty, opt_dut, opt_station };
    static const option long_options[] = {
        {"boardtest", required_argument, nullptr, 'b'},
        {"plan", required_argument, nullptr, 'p'},
        {"jobs", required_argument, nullptr, 'j'},
        {"json", required_argument, nullptr, opt_json},
        {"dut", required_argument, nullptr, opt_dut},
        {"station", required_argument, nullptr, opt_station},
        {"operator", no_argument, nullptr, opt_operator},
        {"no-operator", no_argument, nullptr, opt_no_operator},
        {"tty", required_argument, nullptr, opt_tty},
        {"retries", required_argument, nullptr, 'r'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Config config;
    ::opterr = 0;
    int c = 0;
    // The leading colon in the option string makes getopt_long return ':' for a missing value and
    // '?' for an unknown option, so the two get different messages. The names left over are read
    // from optind after the loop.
    while ((c = ::getopt_long(argc, argv, ":b:p:j:r:lhV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'b':
            config.boardtest = ::optarg;
            break;
        case 'p':
            config.plan_file = ::optarg;
            break;
        case 'j':
            config.jobs = number_option("-j", ::optarg, 64);
            // Zero jobs would mean that nothing could ever start, so it is refused here, on top of
            // the upper bound of 64.
            if (config.jobs < 1) {
                die("bad number '%s' for -j", ::optarg);
            }
            break;
        case opt_json:
            config.json_file = ::optarg;
            break;
        case opt_dut:
        case opt_station:
            // Printable, no blank: a serial number or a host name.
            if (!*::optarg || std::strlen(::optarg) > 128 ||
                std::any_of(::optarg, ::optarg + std::strlen(::optarg),
                            [](char ch) { return ch <= ' ' || ch > '~'; })) {
                die("bad %s '%s' (1 to 128 printable characters, no blank)",
                    c == opt_dut ? "--dut" : "--station", ::optarg);
            }
            (c == opt_dut ? config.dut : config.station) = ::optarg;
            break;
        case opt_operator:
            config.operator_mode = OperatorMode::present;
            break;
        case opt_no_operator:
            config.operator_mode = OperatorMode::absent;
            break;
        case opt_tty:
            config.tty = ::optarg;
            break;
        case 'r':
            config.retries = number_option("--retries", ::optarg, 100);
            break;
        case 'l':
            config.list = true;
            break;
        case 'h':
            print_usage(stdout);
            std::exit(0);
        case 'V':
            std::printf("%s %s\n", program, BOARDRUN_VERSION);
            std::exit(0);
        case ':':
            die("option '%s' needs a value (try --help)", argv[::optind - 1]);
        default:
            die("unknown option '%s' (try --help)", argv[::optind - 1]);
        }
    }
    for (int i = ::optind; i < argc; ++i) {
        config.names.emplace_back(argv[i]);
    }
    if (config.boardtest.empty()) {
        config.boardtest = default_boardtest();
    }
    return config;
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        die("cannot read the plan %s: %s", path.c_str(), std::strerror(errno));
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    // The loop ends both at the end of the file and on an error. Only a negative count is an
    // error, and an empty file gives an empty string.
    if (n < 0) {
        die("cannot read the plan %s: %s", path.c_str(), std::strerror(errno));
    }
    return text;
}

void print_list() {
    std::printf("%-10s  %-15s  %7s  %s\n", "TEST", "KIND", "LIMIT", "DEVICES");
    for (const run::TestInfo& test : run::tests) {
        std::string devices;
        for (int bit = 0; bit < run::device_count; ++bit) {
            if (test.devices & (1u << bit)) {
                devices += (devices.empty() ? "" : ",") + std::string(run::device_name(bit));
            }
        }
        char limit[16] = "-";
        // Placeholders are skipped without being run, so their time limit would mean nothing and a
        // dash is shown.
        if (test.kind != run::Kind::placeholder) {
            std::snprintf(limit, sizeof limit, "%gs", test.time_limit);
        }
        std::printf("%-10s  %-15s  %7s  %s\n", test.name, run::kind_name(test.kind), limit,
                    devices.empty() ? "-" : devices.c_str());
    }
}

// The monotonic clock does not jump when the wall clock is set, so deadlines and durations stay
// right. Its values only make sense as differences within this run.
double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Signals reach the main loop through a pipe.
int signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does nothing but write one byte, which wakes poll in the main
// loop. It puts errno back because the interrupted code may be about to read it.
void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// One plan entry while the plan runs.
struct Job {
    // The only member carried over from one attempt to the next. start builds everything else in
    // the job anew.
    run::Record record;
    // Negative when no child is being followed: before a start, and again once the run has ended
    // and its output is read.
    pid_t pid = -1;
    Fd out, err;
    run::LineSplitter out_lines{run::Stream::out};
    run::LineSplitter err_lines{run::Stream::err};
    double started = 0;
    // On the monotonic clock. It first holds the time limit, then a short grace period after a
    // timeout, and later the end of the time to answer.
    double deadline = 0;
    // Set once the child has been reaped. Output may still be waiting in the pipes then, so the
    // run is judged only when both are closed too.
    bool exited = false;
    bool timed_out = false;
    int wait_status = 0;
    double ended = 0;
    // Waiting for the operator's answer.
    bool asking = false;
    std::string answer;
    run::Judgement pending;
};

// The operator's terminal: instructions before a test, a question after it.
struct Operator {
    Fd fd;
    // Does nothing without a terminal, so callers need not check whether an operator is there.
    void say(const std::string& text) const {
        if (fd.ok()) {
            [[maybe_unused]] ssize_t n = ::write(fd.get(), text.data(), text.size());
        }
    }
};

} // namespace

// Checks everything that can be checked up front, then prints the KTAP header and enters one poll
// loop that drives all jobs. A slot goes from pending to running to done, or back to pending for a
// retry. start launches the child, drain collects its lines, judge_run decides or asks the
// operator, and finish stores the verdict. The loop ends when each result is printed or a stop
// signal arrives. Everything happens in this one thread, and the signal handler touches nothing
// but the pipe.
int main(int argc, char** argv) {
    const Config config = parse_config(argc, argv);
    if (config.list) {
        print_list();
        return 0;
    }

    std::vector<run::PlanEntry> plan;
    std::string plan_dut;
    if (!config.plan_file.empty()) {
        run::PlanError error;
        if (!run::parse_plan(read_file(config.plan_file), config.retries, plan, error,
                             &plan_dut)) {
            die("%s:%d: %s", config.plan_file.c_str(), error.line, error.message.c_str());
        }
    }
    for (const std::string& name : config.names) {
        const run::TestInfo* test = run::find_test(name);
        if (!test) {
            die("unknown test '%s' (boardrun --list shows them)", name.c_str());
        }
        plan.push_back(run::default_entry(*test, config.retries));
    }
    // The default applies only when neither a plan file nor a name was given, so an explicit
    // choice is never widened.
    if (config.plan_file.empty() && config.names.empty()) {
        plan = run::automatic_plan(config.retries);
    }
    // Neither this check nor execv searches PATH, so a bare name means a file in the current
    // directory.
    if (::access(config.boardtest.c_str(), X_OK) != 0) {
        die("cannot run %s: %s", config.boardtest.c_str(), std::strerror(errno));
    }
    FILE* json = nullptr;
    // Opened before any test runs, so an unwritable path is found at once and not after a long
    // plan. The 'e' closes the file in the children when they call execv.
    if (!config.json_file.empty() && !(json = std::fopen(config.json_file.c_str(), "we"))) {
        die("cannot write %s: %s", config.json_file.c_str(), std::strerror(errno));
    }
    // The record's identity: --dut over the plan's, the host name for the station.
    run::RunInfo info;
    info.dut = config.dut.empty() ? plan_dut : config.dut;
    info.station = config.station;
    if (info.station.empty()) {
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        info.station = *host ? host : "unknown";
    }
    info.boardrun_version = BOARDRUN_VERSION;
    info.boardtest_version = BOARDTEST_VERSION;
    // The id is drawn only when a JSON record was asked for, so a run without one cannot fail
    // here.
    if (json && (info.id = run::random_uuid()).empty()) {
        die("cannot read the kernel's random source for the record's id: %s",
            std::strerror(errno));
    }
    info.start = run::utc_now();

    Operator person;
    if (config.operator_mode != OperatorMode::absent) {
        // O_NOCTTY keeps the terminal from becoming the runner's controlling one. O_NONBLOCK lets
        // the main loop read all that was typed and carry on when there is no more.
        person.fd.reset(::open(config.tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!person.fd.ok() && config.operator_mode == OperatorMode::present) {
            die("cannot open the operator's terminal %s: %s", config.tty.c_str(),
                std::strerror(errno));
        }
        // While detecting, a path that opens but is no terminal counts as nobody there. With
        // --operator such a path is accepted, so answers can also come from something else.
        if (person.fd.ok() && config.operator_mode == OperatorMode::detect &&
            !::isatty(person.fd.get())) {
            person.fd.reset();
        }
    }

    // The pipe must exist before the handlers are installed, because on_signal writes to it. With
    // O_NONBLOCK a full pipe cannot block the handler, and the loop can empty it without hanging.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        die("pipe: %s", std::strerror(errno));
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    for (int number : {SIGCHLD, SIGINT, SIGTERM}) {
        ::sigaction(number, &action, nullptr);
    }
    // If the reader of standard output goes away, writes fail with an error and the runner is not
    // killed in the middle of a plan.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<Job> jobs(plan.size());
    std::vector<run::Slot> slots(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        // The record points into plan, so plan must not grow or be reassigned from here on.
        jobs[i].record.entry = &plan[i];
        const run::Kind kind = plan[i].test->kind;
        slots[i].devices = plan[i].test->devices;
        slots[i].needs_operator =
            kind == run::Kind::operator_acted || kind == run::Kind::operator_judged;
    }

    std::fputs(run::ktap_header(plan.size()).c_str(), stdout);
    std::fflush(stdout);

    // Ends one attempt. A fail or a timeout with retries left becomes a note and the slot turns
    // pending again; anything else is final. With retries at 2, attempts 1 and 2 are repeated
    // because 1 <= 2 and 2 <= 2, while attempt 3 stands as the result.
    auto finish = [&](size_t i, run::Verdict verdict, std::string reason) {
        Job& job = jobs[i];
        job.record.verdict = verdict;
        job.record.reason = std::move(reason);
        const bool failed = verdict == run::Verdict::fail || verdict == run::Verdict::timeout;
        if (failed && job.record.attempts <= plan[i].retries) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", plan[i].timeout);
            job.record.notes.push_back("attempt " + std::to_string(job.record.attempts) +
                                       (verdict == run::Verdict::timeout
                                            ? std::string(": TIMEOUT ") + limit + " seconds"
                                            : ": not ok: " + job.record.reason));
            slots[i].state = run::State::pending;
        } else {
            slots[i].state = run::State::done;
        }
    };

    // Either finishes the job at once as skipped, or launches a child and marks the slot running.
    // A skip does not count as an attempt.
    auto start = [&](size_t i) {
        Job& job = jobs[i];
        const run::TestInfo& test = *plan[i].test;
        if (test.kind == run::Kind::placeholder) {
            finish(i, run::Verdict::skip, "placeholder: boardtest checks nothing here");
            return;
        }
        if (slots[i].needs_operator && !person.fd.ok()) {
            finish(i, run::Verdict::skip, "needs an operator");
            return;
        }
        // A fresh Job resets the splitters, flags and deadline of an earlier attempt, so nothing
        // of them leaks into this one. The record moves across to keep its attempt count and
        // notes, and its per-run parts are cleared below.
        Job fresh;
        fresh.record = std::move(job.record);
        job = std::move(fresh);
        job.record.lines.clear();
        job.record.values.clear();
        job.record.status.reset();
        job.record.answer.clear();
        ++job.record.attempts;
        // Said before the fork, so the operator reads it before the test and its time limit begin.
        if (test.instruction) {
            person.say(std::string(test.name) + ": " + test.instruction + "\n");
        }
        int out_pipe[2];
        int err_pipe[2];
        // O_CLOEXEC matters when jobs overlap: a child that inherited another job's write end
        // would hold that pipe open, and its end would not be seen. The copies dup2 makes do not
        // carry the flag, so the child keeps its own output.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
            die("pipe: %s", std::strerror(errno));
        }
        const char* args[] = {config.boardtest.c_str(), test.name, nullptr};
        const pid_t pid = ::fork();
        if (pid < 0) {
            die("fork: %s", std::strerror(errno));
        }
        // Child and parent both call setpgid, so the group exists whichever of them runs first,
        // and a kill of -pid reaches the test's descendants too. Standard input comes from
        // /dev/null, so a test cannot take the operator's typing.
        if (pid == 0) {
            ::setpgid(0, 0);
            const int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            // An ignored signal stays ignored across execv, so the default is restored for the
            // test.
            std::signal(SIGPIPE, SIG_DFL);
            ::execv(args[0], const_cast<char* const*>(args));
            // Standard error is already the job's pipe here, so this message is collected as one
            // of the test's lines, and the exit status is 127.
            std::fprintf(stderr, "%s: cannot run %s: %s\n", program, args[0], std::strerror(errno));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // The parent has closed its write ends, otherwise the pipes would never report their end.
        // The read ends are made non-blocking so that one quiet test cannot hold up the others.
        job.out.reset(out_pipe[0]);
        job.err.reset(err_pipe[0]);
        ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
        ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
        job.pid = pid;
        job.started = now_seconds();
        job.deadline = job.started + plan[i].timeout;
        slots[i].state = run::State::running;
    };

    // Reads what a child's pipe holds; closes it at its end.
    auto drain = [](Job& job, Fd& fd, run::LineSplitter& splitter) {
        char buffer[4096];
        // Loops until the pipe is empty for now (EAGAIN) or at its end. Only the second case
        // finishes the splitter and closes the descriptor, and a closed descriptor is how the main
        // loop knows that the output is complete.
        while (fd.ok()) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                splitter.feed({buffer, static_cast<size_t>(n)}, now_seconds() - job.started,
                              job.record.lines);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                return;
            } else {
                splitter.finish(now_seconds() - job.started, job.record.lines);
                fd.reset();
            }
        }
    };

    // A run whose process has ended and whose output is all read: judge it, or ask.
    auto judge_run = [&](size_t i) {
        Job& job = jobs[i];
        // The last lines are read after the exit is seen.
        job.record.duration = std::max(job.ended - job.started,
                                       job.record.lines.empty() ? 0 : job.record.lines.back().time);
        // A timeout is decided before the lines are looked at, so a test that printed good results
        // and then hung still times out.
        if (job.timed_out) {
            finish(i, run::Verdict::timeout, "time limit reached");
            return;
        }
        // Stays -1 when a signal ended the child. The record then holds no status at all, which
        // keeps it apart from a real exit code.
        int status = -1;
        if (WIFEXITED(job.wait_status)) {
            status = WEXITSTATUS(job.wait_status);
            job.record.status = status;
        }
        run::Judgement judged = run::judge(plan[i], job.record.lines, status);
        job.record.values = judged.values;
        // The operator is asked only if the lines and the status already pass, since an answer
        // could not rescue a failed run. The slot stays running while the question is open.
        if (judged.verdict == run::Verdict::pass && plan[i].test->question) {
            job.asking = true;
            job.pending = std::move(judged);
            job.answer.clear();
            // The deadline now bounds the answer. Input typed before the question is flushed next,
            // so a stray key press during the test is not taken as a reply.
            job.deadline = now_seconds() + plan[i].answer;
            ::tcflush(person.fd.get(), TCIFLUSH);
            person.say(std::string(plan[i].test->name) + ": " + plan[i].test->question + " [y/n] ");
            return;
        }
        finish(i, judged.verdict, judged.reason);
    };

    // Takes one typed line, drops blanks and ignores case, so " Yes" counts as yes. Anything but
    // y, yes, n or no, an empty line included, brings a new prompt, and the deadline is not
    // extended.
    auto answered = [&](size_t i, const std::string& line) {
        std::string word;
        for (char c : line) {
            if (c != ' ' && c != '\t' && c != '\r') {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        Job& job = jobs[i];
        if (word == "y" || word == "yes" || word == "n" || word == "no") {
            const bool yes = word[0] == 'y';
            job.asking = false;
            job.record.answer = yes ? "operator answered yes" : "operator answered no";
            finish(i, yes ? run::Verdict::pass : run::Verdict::fail,
                   yes ? "" : "the operator answered no");
            return;
        }
        person.say("Please answer y or n: ");
    };

    // The number of results printed so far, and also the index of the next one. Results come out
    // in plan order: if test 2 ends before test 1, it waits until test 1 is done.
    size_t reported = 0;
    int stop_signal = 0;
    while (true) {
        // Start whatever may start now, in plan order.
        for (int i; !stop_signal && (i = run::next_to_start(slots, config.jobs)) >= 0;) {
            // A skipped test is done as soon as this returns, so the loop can go straight on to
            // the next one.
            start(static_cast<size_t>(i));
        }
        while (reported < jobs.size() && slots[reported].state == run::State::done) {
            std::fputs(run::ktap_result(reported + 1, jobs[reported].record).c_str(), stdout);
            std::fflush(stdout);
            ++reported;
        }
        // A stop signal leaves the loop with jobs possibly still running. They are killed and
        // reported after it.
        if (reported == jobs.size() || stop_signal) {
            break;
        }

        std::vector<pollfd> fds = {{signal_pipe[0], POLLIN, 0}};
        // Far beyond any real deadline, so with no deadline set the wait falls under the one-hour
        // cap below.
        double next_deadline = 1e18;
        for (Job& job : jobs) {
            // Jobs that neither run nor wait for an answer have nothing to poll and no deadline
            // that counts.
            if (job.pid < 0 && !job.asking) {
                continue;
            }
            for (Fd* fd : {&job.out, &job.err}) {
                if (fd->ok()) {
                    fds.push_back({fd->get(), POLLIN, 0});
                }
            }
            if (job.asking) {
                fds.push_back({person.fd.get(), POLLIN, 0});
            }
            next_deadline = std::min(next_deadline, job.deadline);
        }
        const double wait = next_deadline - now_seconds();
        // The extra millisecond rounds up: 0.4 ms left would be cut to 0, and poll would spin
        // until the deadline. The cap of one hour keeps the product within an int.
        const int timeout_ms =
            wait > 3600 ? 3600000 : (wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1);
        // SA_RESTART does not restart poll, so EINTR is a normal wake-up by a signal and not an
        // error.
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
            die("poll: %s", std::strerror(errno));
        }

        unsigned char signals[64];
        ssize_t got = 0;
        // Empties the pipe so that poll does not return at once for old signals. A SIGCHLD byte
        // needs no handling of its own: waking up is enough, as each running child is checked
        // below.
        while ((got = ::read(signal_pipe[0], signals, sizeof signals)) > 0) {
            for (ssize_t k = 0; k < got; ++k) {
                if (signals[k] == SIGINT || signals[k] == SIGTERM) {
                    stop_signal = signals[k];
                }
            }
        }
        const double now = now_seconds();
        for (size_t i = 0; i < jobs.size(); ++i) {
            Job& job = jobs[i];
            if (job.pid >= 0) {
                // Standard error first: a tool's error message comes before its summary line.
                drain(job, job.err, job.err_lines);
                drain(job, job.out, job.out_lines);
                if (!job.exited) {
                    // Zeroed because waitid also returns 0 when the child is still running; si_pid
                    // then stays 0 and does not match. WNOWAIT leaves the child unreaped, which
                    // keeps its id reserved until the group is killed.
                    siginfo_t info{};
                    if (::waitid(P_PID, static_cast<id_t>(job.pid), &info,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == job.pid) {
                        // Whatever the test left behind goes with it, before its group's id
                        // is free for reuse.
                        ::kill(-job.pid, SIGKILL);
                        ::waitpid(job.pid, &job.wait_status, 0);
                        job.exited = true;
                        job.ended = now;
                    } else if (now >= job.deadline) {
                        ::kill(-job.pid, SIGKILL);
                        // The exit is not seen in this pass. Moving the deadline gives the killed
                        // child a second to be reaped; if that passes, it is killed again.
                        job.timed_out = true;
                        job.deadline = now + 1; // then it is reaped at the next signal
                    }
                } else if (now >= job.deadline) {
                    // Its output stays open in a process that left the group: stop reading.
                    job.out.reset();
                    // Closing both ends lets the check below judge the run with the lines read so
                    // far, so a detached process cannot stall the plan.
                    job.err.reset();
                }
                if (job.exited && !job.out.ok() && !job.err.ok()) {
                    // Cleared before judging, because judge_run may open a question, and the
                    // asking branch is reached only when pid is negative.
                    job.pid = -1;
                    judge_run(i);
                }
            } else if (job.asking) {
                char buffer[256];
                ssize_t n = 0;
                // Typing can arrive in pieces, so characters gather in job.answer until a line
                // end. Once an answer is accepted, the rest of the buffer is ignored.
                while (job.asking && (n = ::read(person.fd.get(), buffer, sizeof buffer)) > 0) {
                    for (ssize_t k = 0; k < n && job.asking; ++k) {
                        if (buffer[k] == '\n' || buffer[k] == '\r') {
                            answered(i, job.answer);
                            job.answer.clear();
                        } else {
                            job.answer += buffer[k];
                        }
                    }
                }
                // Checked after reading, so an answer that is already there still counts even if
                // the deadline has just passed.
                if (job.asking && now >= job.deadline) {
                    job.asking = false;
                    char limit[32];
                    std::snprintf(limit, sizeof limit, "%g", plan[i].answer);
                    person.say(std::string("\n") + plan[i].test->name + ": no answer\n");
                    job.record.answer = "no answer from the operator";
                    finish(i, run::Verdict::fail,
                           std::string("no answer from the operator within ") + limit + " seconds");
                }
            }
        }
    }

    // Gives each unfinished job a verdict, so the report still has one result for each planned
    // test.
    if (stop_signal) {
        const std::string why =
            std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
        for (size_t i = 0; i < jobs.size(); ++i) {
            Job& job = jobs[i];
            if (slots[i].state == run::State::done) {
                continue;
            }
            if (job.pid >= 0) {
                ::kill(-job.pid, SIGKILL);
                // A child that was reaped earlier keeps its recorded end time; any other is waited
                // for here, which is short after SIGKILL.
                if (!job.exited) {
                    ::waitpid(job.pid, &job.wait_status, 0);
                    job.ended = now_seconds();
                }
                drain(job, job.out, job.out_lines);
                drain(job, job.err, job.err_lines);
                // drain finishes a splitter only at the end of its pipe. If a detached process
                // still holds the pipe open, this call closes off the output.
                job.out_lines.finish(job.ended - job.started, job.record.lines);
                job.err_lines.finish(job.ended - job.started, job.record.lines);
                job.record.duration = job.ended - job.started;
            }
            job.record.verdict = run::Verdict::error;
            // Only a test that never began is reported as not run. One waiting for a retry has
            // attempts of 1 or more and gets just the stop reason.
            job.record.reason = slots[i].state == run::State::pending && job.record.attempts == 0
                                    ? "not run: " + why
                                    : why;
            slots[i].state = run::State::done;
        }
        while (reported < jobs.size()) {
            std::fputs(run::ktap_result(reported + 1, jobs[reported].record).c_str(), stdout);
            ++reported;
        }
        std::fflush(stdout);
    }

    std::vector<run::Record> records;
    for (Job& job : jobs) {
        // Moving leaves the jobs' records empty, so this comes after the last result is printed.
        // The order stays that of the plan.
        records.push_back(std::move(job.record));
    }
    if (json) {
        info.end = run::utc_now();
        const std::string text = run::json_report(info, config.boardtest, records);
        // Text may sit in the stream's buffer until fclose, so a full disk can show up only there;
        // both results are checked.
        if (std::fputs(text.c_str(), json) < 0 || std::fclose(json) != 0) {
            die("cannot write %s: %s", config.json_file.c_str(), std::strerror(errno));
        }
    }
    return run::totals(records).failed ? 1 : 0;
}
