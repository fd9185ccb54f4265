/*
 * Turns the command line into a Config, and that into the Plan and RunInfo a run starts from.
 * parse_config comes first: it names the program for die() and settles the defaults the others
 * read. make_plan then gathers the tests, marks those the board cannot run and checks the files
 * involved. run_info takes the finished Plan because the board's identity may come from the plan
 * file. Faults end the process in die() instead of being returned, so a caller that gets a result
 * can use it without checking.
 */
#include "options.hpp"

#include <base/io.hpp>

#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef BOARDRUN_VERSION
// The build may define both versions; these stand in when it does not, and an empty boardtest
// version then goes into the RunInfo.
#define BOARDRUN_VERSION "0"
#endif
#ifndef BOARDTEST_VERSION
#define BOARDTEST_VERSION ""
#endif

namespace run {

namespace {

constexpr const char* program = "boardrun";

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
        "      --has=DEVICE,...  the board has only these devices: skip the tests of others\n"
        "      --station=NAME    the test station, for the record (default: the host name)\n"
        "      --operator        a person answers on the operator's terminal\n"
        "      --no-operator     nobody is there: skip the tests that need a person\n"
        "      --tty=PATH        the operator's terminal (default /dev/tty)\n"
        "  -r, --retries=N       run a failed test again, up to N more times\n"
        "  -q, --quiet           no lines while a test runs: each test's lines with its result\n"
        "  -v, --verbose         a heartbeat every 5 s of silence (30 s without -v)\n"
        "      --operator-lines  the operator is a program: tell, ask and answer as lines on\n"
        "                        standard output and input (boardrun(1), OPERATOR LINES)\n"
        "      --json=-          the record framed at the report's end, for a serial log\n"
        "  -l, --list            list the tests with their kind, devices and time limit\n"
        "  -h, --help            show this help and exit\n"
        "  -V, --version         show the version and exit\n"
        "\n"
        "Without --operator or --no-operator, an operator is there when the terminal opens.\n"
        "Exit status: 0 when every test passed or was skipped, 1 when a test failed, timed out\n"
        "or was stopped, 2 on boardrun's own errors (bad plan, unknown name or option).\n",
        program);
}

// Dies unless parse_count accepts the text and the value is at most `most`, which must itself fit
// an int for the cast to hold. The lower bound is the caller's: 0 is fine for --retries, while -j
// refuses it itself.
int number_option(const char* option, const char* text, long most) {
    long value = 0;
    if (!parse_count(text, value) || value > most) {
        die("bad number '%s' for %s", text, option);
    }
    return static_cast<int>(value);
}

// boardtest beside our own executable.
std::string default_boardtest() {
    // readlink does not end its result with a null byte, so the string below is built from the
    // returned length.
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "boardtest";
    }
    std::string path(self, static_cast<size_t>(n));
    // Keeps the slash: "/opt/bin/boardrun" has its last one at 8, so 9 characters stay and the
    // result is "/opt/bin/boardtest". Without a slash, npos + 1 wraps to 0 and the bare name is
    // left.
    return path.substr(0, path.rfind('/') + 1) + "boardtest";
}

// The plan file's text, at most max_plan_bytes of it.
std::string read_plan(const std::string& path) {
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        die("cannot read the plan %s: %s", path.c_str(), std::strerror(errno));
    }
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each block, so an endless input such as a device is given up at most one
        // 64 KiB buffer past the bound rather than filling memory.
        if (text.size() > max_plan_bytes) {
            die("%s: larger than 1 MiB", path.c_str());
        }
    }
    if (n < 0) {
        die("cannot read the plan %s: %s", path.c_str(), std::strerror(errno));
    }
    return text;
}

// The JSON file must name a place of its own: not the plan, nor the boardtest to run, nor
// boardrun itself (a symbolic link is followed). Its folder is checked as its temporary is made.
void check_json_target(const Config& config) {
    const std::string& path = config.json_file;
    // Reached by "--json=": json_given is set even for an empty name, which is how this differs
    // from no --json at all.
    if (path.empty()) {
        die("--json needs a file name");
    }
    struct stat target {};
    // A name that stat cannot find has no file to share with the three below, and a new file is
    // the usual case.
    if (::stat(path.c_str(), &target) != 0) {
        return;
    }
    const auto same = [&target](const char* other) {
        struct stat st {};
        // Device and inode together identify a file, so another spelling of the path or a hard
        // link is caught too, which comparing names would miss. A file that cannot be looked up
        // counts as different.
        return ::stat(other, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
    };
    if (!config.plan_file.empty() && same(config.plan_file.c_str())) {
        die("--json %s names the plan file", path.c_str());
    }
    if (same(config.boardtest.c_str())) {
        die("--json %s names the boardtest to run", path.c_str());
    }
    if (same("/proc/self/exe")) {
        die("--json %s names boardrun itself", path.c_str());
    }
}

} // namespace

Config parse_config(int argc, char** argv) {
    // Must come before the first die(), so that each message carries the program's name and ends
    // with status 2.
    io::set_program(program, exit_runner_error);
    enum {
        // Starts above every character value, so options with only a long name cannot collide with
        // the short letters in the same switch.
        opt_json = 256,
        opt_operator,
        opt_no_operator,
        opt_tty,
        opt_dut,
        opt_station,
        opt_has,
        opt_operator_lines
    };
    // An entry that gives a short letter returns it, so one case serves both spellings; the
    // all-null entry ends the table.
    static const option long_options[] = {
        {"boardtest", required_argument, nullptr, 'b'},
        {"plan", required_argument, nullptr, 'p'},
        {"jobs", required_argument, nullptr, 'j'},
        {"json", required_argument, nullptr, opt_json},
        {"dut", required_argument, nullptr, opt_dut},
        {"station", required_argument, nullptr, opt_station},
        {"has", required_argument, nullptr, opt_has},
        {"operator", no_argument, nullptr, opt_operator},
        {"no-operator", no_argument, nullptr, opt_no_operator},
        {"tty", required_argument, nullptr, opt_tty},
        {"retries", required_argument, nullptr, 'r'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"operator-lines", no_argument, nullptr, opt_operator_lines},
        {nullptr, 0, nullptr, 0},
    };
    Config config;
    ::opterr = 0;
    int c = 0;
    // The leading colon makes getopt_long return ':' for a missing value instead of '?', which
    // lets the two faults have their own messages. Its own messages are turned off above.
    while ((c = ::getopt_long(argc, argv, ":b:p:j:r:lhVqv", long_options, nullptr)) != -1) {
        switch (c) {
        case 'b':
            config.boardtest = ::optarg;
            break;
        case 'p':
            config.plan_file = ::optarg;
            break;
        case 'j':
            config.jobs = number_option("-j", ::optarg, 64);
            if (config.jobs < 1) {
                die("bad number '%s' for -j", ::optarg);
            }
            break;
        case opt_json:
            config.json_file = ::optarg;
            // Kept apart from the name, which may be empty; the name "-" is sorted out after the
            // loop.
            config.json_given = true;
            break;
        case opt_dut:
        case opt_station:
            // Printable, no blank: a serial number or a host name.
            if (!valid_identity(::optarg)) {
                die("bad %s '%s' (1 to 128 printable characters, no blank)",
                    c == opt_dut ? "--dut" : "--station", ::optarg);
            }
            (c == opt_dut ? config.dut : config.station) = ::optarg;
            break;
        case opt_has: {
            unsigned devices = 0;
            std::string unknown;
            if (!parse_devices(::optarg, devices, unknown)) {
                die("unknown device '%s' in --has (boardrun --list shows them)", unknown.c_str());
            }
            // Set only when --has is given: while it is unset, make_plan falls back to the plan's
            // own devices.
            config.has = devices;
            break;
        }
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
            config.retries = number_option("--retries", ::optarg, max_retries);
            break;
        case 'l':
            config.list = true;
            break;
        case 'h':
            // Answered as soon as it is met: a bad option before it still dies first, and whatever
            // follows is not looked at.
            print_usage(stdout);
            std::exit(0);
        case 'V':
            std::printf("%s %s\n", program, BOARDRUN_VERSION);
            std::exit(0);
        // The console's side: live lines, the operator's lines, the framed record.
        case 'q':
            config.verbosity = Verbosity::quiet;
            break;
        case 'v':
            config.verbosity = Verbosity::verbose;
            break;
        case opt_operator_lines:
            config.operator_lines = true;
            // Lines on standard input imply an operator. The last of these options decides the
            // mode, so a later --no-operator still means nobody is there: Operator tests for
            // absent before it looks at operator_lines.
            config.operator_mode = OperatorMode::present;
            break;
        case ':':
            die("option '%s' needs a value (try --help)", argv[::optind - 1]);
        default:
            die("unknown option '%s' (try --help)", argv[::optind - 1]);
        }
    }
    // getopt_long has moved the names behind the options, so "LED -j 4" leaves LED here.
    for (int i = ::optind; i < argc; ++i) {
        config.names.emplace_back(argv[i]);
    }
    if (config.boardtest.empty()) {
        config.boardtest = default_boardtest();
    }
    if (config.json_given && config.json_file == "-") {
        // The record goes out framed at the end of the report, not to a file.
        config.json_framed = true;
        // The two flags exclude each other from here on: make_plan checks a target file only for
        // json_given, and main gives the record a named file only when json_framed is off.
        config.json_given = false;
        config.json_file.clear();
    }
    return config;
}

// The order matters: the plan's tests, then the names, then the automatic tests if there were
// neither, and only then the marking and the count, which must see the whole list. A test named
// twice is listed twice.
Plan make_plan(const Config& config) {
    Plan made;
    std::vector<PlanEntry>& plan = made.tests;
    // The board has every device unless the plan says otherwise through the pointer given to
    // parse_plan.
    unsigned has = all_devices;
    if (!config.plan_file.empty()) {
        PlanError error;
        if (!parse_plan(read_plan(config.plan_file), config.retries, plan, error, &made.dut,
                        &has)) {
            die("%s:%d: %s", config.plan_file.c_str(), error.line, error.message.c_str());
        }
    }
    for (const std::string& name : config.names) {
        const TestInfo* test = find_test(name);
        if (!test) {
            die("unknown test '%s' (boardrun --list shows them)", name.c_str());
        }
        plan.push_back(default_entry(*test, config.retries));
    }
    if (config.plan_file.empty() && config.names.empty()) {
        plan = automatic_plan(config.retries);
    }
    for (PlanEntry& entry : plan) {
        // --has replaces the plan's devices altogether; the two are not merged.
        entry.lacks = lacking(*entry.test, config.has.value_or(has));
    }
    // Checked once before any test starts, so a wrong path gives one clear error here instead of a
    // failure for each test.
    struct stat st {};
    if (::stat(config.boardtest.c_str(), &st) != 0) {
        die("cannot run %s: %s", config.boardtest.c_str(), std::strerror(errno));
    }
    // A directory usually has its execute bits set and would pass the access() check below.
    if (!S_ISREG(st.st_mode)) {
        die("cannot run %s: not a regular file", config.boardtest.c_str());
    }
    if (::access(config.boardtest.c_str(), X_OK) != 0) {
        die("cannot run %s: %s", config.boardtest.c_str(), std::strerror(errno));
    }
    // The plan file and the names count together, so their sum has to stay within the bound.
    if (plan.size() > max_plan_tests) {
        die("the plan holds %zu tests: at most %zu", plan.size(), max_plan_tests);
    }
    if (config.json_given) {
        // Comes after the checks of boardtest, so its comparison with that file has a file to
        // compare with.
        check_json_target(config);
    }
    // Overrides the plan's dut= line; an empty --dut leaves the plan's in place.
    if (!config.dut.empty()) {
        made.dut = config.dut;
    }
    return made;
}

RunInfo run_info(const Config& config, const Plan& plan) {
    RunInfo info;
    info.dut = plan.dut;
    info.station = config.station;
    if (info.station.empty()) {
        // Filled with zeros and offered one byte short, so a cut name is still terminated and a
        // failed call leaves it empty, which then reads "unknown".
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        info.station = *host ? host : "unknown";
    }
    info.boardrun_version = BOARDRUN_VERSION;
    info.boardtest_version = BOARDTEST_VERSION;
    // The id is drawn only when a record is wanted, so a run without one does not depend on the
    // random source and keeps an empty id.
    if ((config.json_given || config.json_framed) && (info.id = random_uuid()).empty()) {
        die("cannot read the kernel's random source for the record's id: %s",
            std::strerror(errno));
    }
    // Taken last, and the end stays empty: main fills it in a copy once the tests are done.
    info.start = utc_now();
    return info;
}

void print_list() {
    std::printf("%-10s  %-15s  %7s  %-25s  %s\n", "TEST", "KIND", "LIMIT", "DEVICES", "SETTINGS");
    for (const TestInfo& test : tests) {
        std::string devices;
        for (int bit = 0; bit < device_count; ++bit) {
            // Each device is one bit: a mask of 5 lists the names of bits 0 and 2, joined by a
            // comma.
            if (test.devices & (1u << bit)) {
                devices += (devices.empty() ? "" : ",") + std::string(device_name(bit));
            }
        }
        // Its own settings with their defaults (timeout= and retries= are everybody's).
        std::string settings;
        // The settings end with an entry whose name is null, so a test without any still needs
        // that entry.
        for (const Setting* s = test.settings; s->name; ++s) {
            settings +=
                (settings.empty() ? "" : " ") + std::string(s->name) + "=" + s->fallback + s->unit;
        }
        char limit[16] = "-";
        // A placeholder keeps the "-" instead of a limit. %g drops needless zeros: 30.0 prints as
        // "30s" and 2.5 as "2.5s".
        if (test.kind != Kind::placeholder) {
            std::snprintf(limit, sizeof limit, "%gs", test.time_limit);
        }
        std::printf("%-10s  %-15s  %7s  %-25s  %s\n", test.name, kind_name(test.kind), limit,
                    devices.empty() ? "-" : devices.c_str(),
                    settings.empty() ? "-" : settings.c_str());
    }
}

} // namespace run
