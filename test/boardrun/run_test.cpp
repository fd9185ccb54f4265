// boardrun end to end: on a simulated board, boardrun runs the real boardtest for each test of
// its plan; each case compares boardrun's exact standard output (KTAP), standard error and exit
// status, and reads its JSON record back.

#include "run_test.hpp"
#include "cases.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <vector>

namespace {

// What a passing BATTERY test shows on the healthy board. Several tests below place it next to
// another test's lines to prove that a failure there leaves this one alone.
const std::string battery_ok = diagnostics(banners("BATTERY", "[BATTERY] 3912 mV\n"));

// --- The healthy board ---------------------------------------------------------------------

TEST(Healthy, AutomaticPlanAllOkInPlanOrder) {
    sim::Board board;
    sim::make_healthy(board);
    sim::RunOptions options;
    options.time_limit = 120;
    // No plan and no names are given, so boardrun takes its default automatic plan. With four jobs
    // the tests finish in an order of their own, short BATTERY long before GPS, and the report
    // must still follow the plan.
    const sim::Result r = run_boardrun(board, {"-j", "4", "--json", "report.json"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(results_only(r.out), ktap("ok 1 BACKLIGHT\nok 2 RTC\nok 3 GPS\nok 4 GSM\n"
                                        "ok 5 BLUETOOTH\nok 6 GRAPHICS\nok 7 BATTERY\n",
                                        7));
    // Each test's lines come just before its result.
    EXPECT_NE(r.out.find(diagnostics(banners("BACKLIGHT", "[backlight] brightness : 63\n \n")) +
                         "ok 1 BACKLIGHT\n"),
              std::string::npos)
        << r.out;
    // BATTERY is the last of the plan and among the quickest, so its lines are the likeliest to
    // land among another test's if parallel output were not kept apart.
    EXPECT_NE(r.out.find(battery_ok + "ok 7 BATTERY\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The same run is checked again through its record, which must agree with the KTAP text.
    const Json json = read_json(board);
    EXPECT_EQ(json["version"], 3);
    EXPECT_EQ(json["boardtest"], sim::boardtest_binary());
    EXPECT_EQ(json["passed"], 7);
    EXPECT_EQ(json["failed"], 0);
    EXPECT_EQ(json["skipped"], 0);
    // Fatal on purpose: the checks below pick tests by their position, and a short list would make
    // them read past its end.
    ASSERT_EQ(json["tests"].size(), 7u);
    for (const Json& test : json["tests"]) {
        SCOPED_TRACE(test["name"].get<std::string>());
        EXPECT_EQ(test["verdict"], "pass");
        EXPECT_EQ(test["reason"], "");
        EXPECT_EQ(test["status"], 0);
        EXPECT_EQ(test["attempts"], 1);
        // Starting from 0 also rules out negative times. Equal times are allowed, since several
        // lines can arrive together.
        double last = 0;
        for (const Json& line : test["lines"]) {
            EXPECT_GE(line["time"].get<double>(), last);
            last = line["time"].get<double>();
            EXPECT_EQ(line["stream"], "stdout");
        }
        // After the loop `last` is the time of the final line, so this says that no line comes
        // later than the end of its test.
        EXPECT_GE(test["duration"].get<double>(), last);
    }
    // Positions count from 0 and KTAP numbers from 1: index 1 here is "ok 2 RTC".
    const Json& rtc = json["tests"][1];
    EXPECT_GE(rtc["duration"].get<double>(), 4.0); // its two pauses
    EXPECT_EQ(json["tests"][0]["values"], Json({{"brightness", 63}}));
    // The rule passes GPS only with a satellite above 44 dB-Hz, so this asks for the same bound
    // and leaves the simulated receiver's exact figure open.
    EXPECT_GT(json["tests"][2]["values"]["best_cn"].get<int>(), 44);
    EXPECT_EQ(json["tests"][4]["values"], Json({{"bt_devices", 1}}));
    const Json& battery = json["tests"][6];
    EXPECT_EQ(battery["values"], Json({{"battery_mv", 3912}}));
    // The start banner, the measurement and the end banner, which is why the next check reads
    // index 1.
    ASSERT_EQ(battery["lines"].size(), 3u);
    EXPECT_EQ(battery["lines"][1]["text"], "[BATTERY] 3912 mV");
}

// --- Each test's documented failures -------------------------------------------------------

struct FailureCase : Case {
    // The only name on the command line, so each expected report is a plan of one test and its
    // result has number 1.
    const char* test;
    // Runs after make_healthy, so that the one thing it changes is the only cause the failure can
    // have.
    std::function<void(sim::Board&)> arrange; // on a healthy board
    std::string diagnostics;                  // the tool's standard output as boardrun shows it
    // The result line without its newline, which the test adds.
    std::string result;
    // A line on standard error, shown among the others where it arrived: where exactly, when it
    // comes within moments of a line on standard output, depends on when boardrun was woken.
    std::string error_line = "";
};

// GoogleTest registers the table's tests as Run/Failures, so the plain TEST(Failures, ...) further
// down is a suite of its own and doesn't clash with this fixture.
class Failures : public ::testing::TestWithParam<FailureCase> {};

// Breaks one thing on a healthy board, runs one test and compares the whole report. If the case
// has a line on standard error, that line is taken out first, because its place among the others
// isn't fixed; what remains must match exactly.
TEST_P(Failures, GiveNotOkWithTheReason) {
    const FailureCase& c = GetParam();
    sim::Board board;
    sim::make_healthy(board);
    c.arrange(board);
    const sim::Result r = run_boardrun(board, {c.test});
    EXPECT_FALSE(r.timed_out);
    std::string out = r.out;
    if (!c.error_line.empty()) {
        // Searched for with its "# " and its newline, so that the same words quoted in the
        // result's reason are not taken for it.
        const std::string shown = "# " + c.error_line + "\n";
        const size_t at = out.find(shown);
        // Must stop the test here: erasing at npos would throw.
        ASSERT_NE(at, std::string::npos) << out;
        out.erase(at, shown.size());
        // The first copy is gone by now, so a hit means that boardrun showed the line a second
        // time. The message prints r.out, which is still complete.
        EXPECT_EQ(out.find(shown), std::string::npos) << "shown twice: " << r.out;
    }
    EXPECT_EQ(out, ktap(c.diagnostics + c.result + "\n", 1));
    EXPECT_EQ(r.err, "");
    // A failed test gives status 1 and leaves standard error empty; messages there go with status
    // 2, for runs that are refused.
    EXPECT_EQ(r.status, 1);
}

// Fixes the kind of fault to a missing node, which keeps the rows of the table short.
void break_node(sim::Board& board, const char* path) {
    board.break_node(path, sim::Fault::missing);
}

// The rows cover the different sources of a reason: the exit status (BACKLIGHT), a test's own
// failure line (BATTERY, GPS), a measured value out of range (battery_low), and a complaint on
// standard error from a command the test calls (RTC, GSM). RTC and GSM fail although both banners
// are there, so the end banner alone never makes a pass.
INSTANTIATE_TEST_SUITE_P(
    Run, Failures,
    ::testing::Values(
        FailureCase{{"backlight_missing"},
                    "BACKLIGHT",
                    [](sim::Board& b) {
                        // The test gives up with status 255 and no end banner, and its bare
                        // "error" lines say little, so the expected reason is boardrun's own
                        // wording for that status.
                        break_node(b, "/sys/class/backlight/pcf50633-bl/actual_brightness");
                    },
                    "# [BACKLIGHT] start test\n# error\n# error 1\n",
                    "not ok 1 BACKLIGHT # exit status 255: the backlight's brightness could not be read"},
        FailureCase{
            "battery_missing", "BATTERY",
            [](sim::Board& b) { break_node(b, "/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt"); },
            "# [BATTERY] start test\n# [BATTERY] Fail [BATTERY] end test\n",
            "not ok 1 BATTERY # the battery's voltage could not be read"},
        FailureCase{{"battery_low"},
                    "BATTERY",
                    [](sim::Board& b) {
                        // The node stays readable here. The test runs through to its end banner,
                        // and only boardrun's range of 3300..4250 mV turns 3100 into a failure.
                        b.attribute("/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt", "3100\n");
                    },
                    diagnostics(banners("BATTERY", "[BATTERY] 3100 mV\n")),
                    "not ok 1 BATTERY # battery 3100 mV outside 3300..4250 mV"},
        FailureCase{{"rtc_settime_missing"},
                    "RTC",
                    [](sim::Board& b) { break_node(b, "/sys/class/rtc/rtc0/settime"); },
                    "# [RTC] start test\n"
                    "# [RTC] write : [RTC] read : 2026-12-14 08:00:04\n"
                    "# [RTC] end test\n",
                    "not ok 1 RTC # \"cat: /sys/class/rtc/rtc0/settime: No such file or "
                    "directory\"",
                    "cat: /sys/class/rtc/rtc0/settime: No such file or directory"},
        FailureCase{{"bluetooth_power_missing"},
                    "BLUETOOTH",
                    [](sim::Board& b) {
                        // Unlike the backlight's case, this one still prints its end banner, and
                        // its reason names no exit status.
                        break_node(b, "/sys/bus/platform/devices/rumba-pm-bt.0/power_on");
                    },
                    "# [BLUETOOTH] start test\n# [BLUETOOTH] error\n# [BLUETOOTH] end test\n",
                    "not ok 1 BLUETOOTH # the Bluetooth module's power could not be switched"},
        FailureCase{{"gps_no_serial_line"},
                    "GPS",
                    [](sim::Board& b) { break_node(b, "/dev/ttySAC1"); },
                    diagnostics(banners("GPS", "[GPS] Power on ok ; PMU V=3000\n"
                                               "[GPS] NMEA data receive failed 00\n")),
                    "not ok 1 GPS # \"[GPS] NMEA data receive failed 00\""},
        FailureCase{{"graphics_no_mem"},
                    "GRAPHICS",
                    [](sim::Board& b) { break_node(b, "/dev/mem"); },
                    "# [GRAPHICS] start test\n# error open mem\n",
                    "not ok 1 GRAPHICS # exit status 1: \"error open mem\""},
        FailureCase{{"gsm_no_input"},
                    "GSM",
                    [](sim::Board& b) { ::unlink((b.work_dir() + "/printCGMR").c_str()); },
                    "# [GSM] start test\n#  print GSM firmware version: \n# [GSM] end test\n",
                    "not ok 1 GSM # \"sh: 1: cannot open printCGMR: No such file\"",
                    "sh: 1: cannot open printCGMR: No such file"}),
    CaseName());

// A board without the Bluetooth module on USB, or without anybody in range.
TEST(Failures, BluetoothJudgesTheListAndTheScan) {
    // Each turn builds its own board, so that nothing from the first turn reaches the second.
    for (const bool module : {false, true}) {
        SCOPED_TRACE(module ? "nobody in range" : "no module");
        sim::Board board;
        // Set up by hand and not with make_healthy: only the power nodes and the scan tool are
        // there, and the USB module is added in one of the two turns.
        board.attribute("/sys/bus/platform/devices/rumba-pm-bt.0/power_on", "1\n");
        board.attribute("/sys/bus/platform/devices/rumba-pm-bt.0/reset", "1\n");
        board.add_tool("hcitool");
        if (module) {
            sim::add_bluetooth_module(board);
        }
        // The simulated scan finds one device. Asking for two makes it fall one short when the
        // module is listed, while the other turn keeps the default of one, so only the missing
        // module can fail it.
        board.work_file("line.plan", module ? "BLUETOOTH devices=2\n" : "BLUETOOTH\n");
        // boardrun judges both the USB list and the scan, and each turn lets just one of them go
        // wrong, so the reason shows which one was at fault.
        const sim::Result r = run_boardrun(board, {"--plan", "line.plan"});
        // The module's name comes from the host's USB database: only its id is compared.
        EXPECT_EQ(module, r.out.find("# Bus 001 Device 002: ID 0a12:0001 ") != std::string::npos);
        EXPECT_EQ(results_only(r.out),
                  ktap(module ? "not ok 1 BLUETOOTH # the scan found 1 device, 2 wanted\n"
                              : "not ok 1 BLUETOOTH # lsusb does not list the module 0a12:0001\n",
                       1));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

// --- Time limits, retries, bad plans -------------------------------------------------------

TEST(TimeLimit, HangingTestTimesOutAndThePlanGoesOn) {
    sim::Board board;
    sim::make_healthy(board);
    // The limit ends RTC inside its first pause, after it has printed "write : " but before any
    // value. BATTERY comes second to show that the plan continues.
    board.work_file("line.plan", "RTC timeout=1   # it pauses two seconds before its first value\n"
                                 "BATTERY\n");
    const sim::Result r = run_boardrun(board, {"--plan", "line.plan", "--json", "report.json"});
    // "[RTC] write : " had no newline when the test was stopped, and it must still be shown as a
    // line of its own before the result. There is no end banner, and the reason is the time limit,
    // not the missing banner.
    EXPECT_EQ(r.out,
              ktap("# [RTC] start test\n# [RTC] write : \nnot ok 1 RTC # TIMEOUT 1 seconds\n" +
                       battery_ok + "ok 2 BATTERY\n",
                   2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    const Json json = read_json(board);
    const Json& rtc = json["tests"][0];
    EXPECT_EQ(rtc["verdict"], "timeout");
    // A test stopped by the runner has no exit status of its own, so the record holds null and not
    // a number that could be mistaken for one.
    EXPECT_TRUE(rtc["status"].is_null());
    EXPECT_GE(rtc["duration"].get<double>(), 1.0);
    // A timeout counts as a failure in the totals.
    EXPECT_EQ(json["failed"], 1);
    EXPECT_EQ(json["passed"], 1);
}

// Two retries allow three attempts in all. The node stays missing throughout, so each attempt
// fails alike and the run uses up every one.
TEST(Retries, FailedTestRunsAgainAndReportsItsAttempts) {
    sim::Board board;
    sim::make_healthy(board);
    board.break_node("/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt", sim::Fault::missing);
    const sim::Result r =
        run_boardrun(board, {"--retries", "2", "--json", "report.json", "BATTERY"});
    const std::string fail = "the battery's voltage could not be read";
    // Each attempt's lines went out as they came, each note after its attempt.
    const std::string lines = "# [BATTERY] start test\n# [BATTERY] Fail [BATTERY] end test\n";
    // Only the first two attempts are followed by a note. The last one's outcome is the result
    // line itself, so no "# attempt 3" may appear. The plan still counts one test, however often
    // it ran.
    EXPECT_EQ(r.out, ktap(lines + "# attempt 1: not ok: " + fail + "\n" + lines +
                              "# attempt 2: not ok: " + fail + "\n" + lines +
                              "not ok 1 BATTERY # " + fail + "\n",
                          1));
    EXPECT_EQ(r.status, 1);
    // The count includes the first run: 1 + 2 retries.
    EXPECT_EQ(read_json(board)["tests"][0]["attempts"], 3);
}

// GPS cut short between its stop and start commands leaves the receiver stopped: running it
// again would judge the last attempt's leftovers, so boardrun says why it does not.
TEST(Retries, TestThatLeavesTheBoardChangedIsNotRunAgainAfterATimeout) {
    sim::Board board;
    sim::make_healthy(board);
    // One second is far too short for GPS, so the first attempt is sure to be interrupted, and the
    // two retries would allow more if boardrun didn't hold back.
    board.work_file("line.plan", "GPS timeout=1 retries=2\n");
    const sim::Result r = run_boardrun(board, {"--plan", "line.plan", "--json", "report.json"});
    const std::string note = "not run again: an interrupted attempt leaves the GPS receiver "
                             "stopped until a start command or a power cycle";
    // The newlines on both sides make this a match for a whole line. Its place isn't checked,
    // because how much GPS has printed after one second can vary.
    EXPECT_NE(r.out.find("\n# " + note + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(results_only(r.out), ktap("not ok 1 GPS # TIMEOUT 1 seconds\n", 1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // Proves that neither retry was used, which the result line alone would not show.
    EXPECT_EQ(read_json(board)["tests"][0]["attempts"], 1);
}

// A board with only some devices, as the plan's has= line or --has describes it: a test that uses
// a device the board lacks is skipped with that reason, and the run passes; --has wins.
TEST(Board, TestsOfDevicesTheBoardLacksAreSkipped) {
    sim::Board board;
    sim::make_healthy(board);
    // The list names what the board has, so everything else counts as absent: BATTERY and RTC are
    // skipped, although the simulated board is healthy and could run them.
    board.work_file("line.plan", "has=backlight,gps\nBATTERY\nBACKLIGHT\nRTC\n");
    const sim::Result plan = run_boardrun(board, {"--plan", "line.plan"});
    EXPECT_EQ(results_only(plan.out), ktap("ok 1 BATTERY # SKIP this board has no battery gauge\n"
                                           "ok 2 BACKLIGHT\n"
                                           "ok 3 RTC # SKIP this board has no real-time clock\n",
                                           3));
    EXPECT_EQ(plan.err, "");
    EXPECT_EQ(plan.status, 0);
    // The option replaces the plan's list and doesn't add to it: BACKLIGHT, which the plan's has=
    // line allowed, is now skipped. The name on the command line is appended to the plan's three
    // tests, so BACKLIGHT turns up twice, as 2 and as 4.
    const sim::Result option =
        run_boardrun(board, {"--plan", "line.plan", "--has", "battery", "BACKLIGHT"});
    EXPECT_EQ(results_only(option.out), ktap("ok 1 BATTERY\n"
                                             "ok 2 BACKLIGHT # SKIP this board has no backlight\n"
                                             "ok 3 RTC # SKIP this board has no real-time clock\n"
                                             "ok 4 BACKLIGHT # SKIP this board has no backlight\n",
                                             4));
    // A skipped test is no failure, even when three of four are skipped.
    EXPECT_EQ(option.status, 0);
}

// A command line or plan that boardrun must turn down, with the exact message.
struct RefusedCase : Case {
    // Null writes no file, for cases that need no plan or name one that doesn't exist.
    const char* plan; // written to line.plan when set
    std::vector<std::string> args;
    std::string err;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Every refusal looks alike from outside: nothing on standard output, not even a plan line, one
// message on standard error and status 2, which sets it apart from the 1 of a failed test.
TEST_P(Refused, BeforeAnythingRuns) {
    const RefusedCase& c = GetParam();
    sim::Board board;
    sim::make_healthy(board);
    if (c.plan) {
        board.work_file("line.plan", c.plan);
    }
    const sim::Result r = run_boardrun(board, c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
    // The plan file must be as it was. This matters most for json_is_the_plan, where opening the
    // record for writing before the check would empty the plan.
    if (c.plan) {
        EXPECT_EQ(read_text(board.work_dir() + "/line.plan"), c.plan);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Run, Refused,
    ::testing::Values(
        RefusedCase{{"unknown_test_in_plan"},
                    "BACKLIGHT\n# next\nBATTERY\nLEDD timeout=3\n",
                    {"--plan", "line.plan"},
                    "boardrun: line.plan:4: unknown test 'LEDD'\n"},
        RefusedCase{{"bad_number_in_plan"},
                    "BACKLIGHT\nGPS timeout=ten\n",
                    {"--plan", "line.plan"},
                    "boardrun: line.plan:2: bad number 'ten' for timeout\n"},
        RefusedCase{{"unknown_setting_in_plan"},
                    "BATTERY colour=red\n",
                    {"--plan", "line.plan"},
                    "boardrun: line.plan:1: unknown setting 'colour' for BATTERY\n"},
        RefusedCase{{"missing_plan"},
                    nullptr,
                    {"--plan", "none.plan"},
                    "boardrun: cannot read the plan none.plan: No such file or directory\n"},
        RefusedCase{{"unknown_name"},
                    nullptr,
                    {"BATTERY", "led"},
                    "boardrun: unknown test 'led' (boardrun --list shows them)\n"},
        RefusedCase{{"unknown_device"},
                    nullptr,
                    {"--has", "backlight,gsm", "BATTERY"},
                    "boardrun: unknown device 'gsm' in --has (boardrun --list shows them)\n"},
        RefusedCase{{"unknown_option"},
                    nullptr,
                    {"--frobnicate"},
                    "boardrun: unknown option '--frobnicate' (try --help)\n"},
        RefusedCase{
            "missing_value", nullptr, {"-j"}, "boardrun: option '-j' needs a value (try --help)\n"},
        RefusedCase{{"zero_jobs"}, nullptr, {"-j", "0"}, "boardrun: bad number '0' for -j\n"},
        RefusedCase{{"retries_past_the_cap"},
                    "GPS retries=999999999\n",
                    {"--plan", "line.plan"},
                    "boardrun: line.plan:1: bad number '999999999' for retries (at most 100)\n"},
        RefusedCase{{"hex_timeout"},
                    "GPS timeout=0x10\n",
                    {"--plan", "line.plan"},
                    "boardrun: line.plan:1: bad number '0x10' for timeout\n"},
        RefusedCase{{"retries_option_past_the_cap"},
                    nullptr,
                    {"--retries", "101"},
                    "boardrun: bad number '101' for --retries\n"},
        RefusedCase{{"json_is_the_plan"},
                    "BATTERY\n",
                    {"--plan", "line.plan", "--json", "line.plan"},
                    "boardrun: --json line.plan names the plan file\n"},
        RefusedCase{{"json_a_folder"},
                    nullptr,
                    {"--json", "/tmp", "BATTERY"},
                    "boardrun: cannot write /tmp: not a file, a device or a FIFO\n"},
        RefusedCase{{"json_without_a_name"},
                    nullptr,
                    {"--json", "", "BATTERY"},
                    "boardrun: --json needs a file name\n"},
        RefusedCase{{"json_is_boardtest"},
                    nullptr,
                    {"--json", sim::boardtest_binary(), "BATTERY"},
                    "boardrun: --json " + sim::boardtest_binary() +
                        " names the boardtest to run\n"},
        RefusedCase{{"json_is_boardrun"},
                    nullptr,
                    {"--json", BOARDRUN_BINARY, "BATTERY"},
                    "boardrun: --json " BOARDRUN_BINARY " names boardrun itself\n"},
        RefusedCase{{"plan_dut_not_ascii"},
                    "dut=SN\xC3\xA9\nBATTERY\n",
                    {"--plan", "line.plan", "--json", "report.json"},
                    "boardrun: line.plan:1: a dut line holds one identity of 1 to 128 printable "
                    "characters, no blank: dut=ID\n"},
        RefusedCase{{"plan_of_too_many_tests"},
                    nullptr,
                    std::vector<std::string>(1001, "AUDIO"),
                    "boardrun: the plan holds 1001 tests: at most 1000\n"},
        RefusedCase{{"endless_plan"},
                    nullptr,
                    {"--plan", "/dev/zero"},
                    "boardrun: /dev/zero: larger than 1 MiB\n"},
        RefusedCase{{"boardtest_is_a_folder"},
                    nullptr,
                    {"--boardtest", "/tmp"},
                    "boardrun: cannot run /tmp: not a regular file\n"},
        RefusedCase{{"no_boardtest"},
                    nullptr,
                    {"--boardtest", "/nonexistent/boardtest"},
                    "boardrun: cannot run /nonexistent/boardtest: No such file or directory\n"}),
    CaseName());

// --- The operator --------------------------------------------------------------------------

// The operator's terminal: a pty whose far side the test plays, answering each question in turn.
class OperatorTerminal {
  public:
    // Opens both ends of the terminal. If that fails, the path stays empty and the failure is
    // recorded without stopping the test, since GoogleTest's fatal assertions can't be used in a
    // constructor.
    OperatorTerminal() {
        // Non-blocking, because poll reads until nothing is left and would otherwise hang there.
        // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_CLOEXEC
        // keeps this end out of the programs that are started.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // The order is fixed: the other end can be opened only after grantpt and unlockpt have
        // both succeeded.
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "operator terminal: no pty";
            return;
        }
        // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
        path_ = ::ptsname(master_);
        // Held open, raw: what boardrun writes arrives as written, and nothing is echoed.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The mode belongs to the terminal and not to one descriptor, so setting it here also
        // holds for boardrun, which opens the same path. Keeping this end open has a second use:
        // on Linux, reads on the master fail with EIO once no one holds the other end, as after
        // boardrun's exit.
        termios mode{};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
    }
    ~OperatorTerminal() {
        ::close(slave_);
        ::close(master_);
    }
    // A copy would close both descriptors a second time, and the model added by answer_on points
    // at this very object.
    OperatorTerminal(const OperatorTerminal&) = delete;
    OperatorTerminal& operator=(const OperatorTerminal&) = delete;

    // The value for boardrun's --tty.
    const std::string& path() const {
        return path_;
    }
    // Answers the questions, in turn, with `answers`; none left: no answer.
    void answer_on(sim::Board& board, std::vector<std::string> answers) {
        // Replaces the answers but not the count of those given, so this is meant to be called
        // once for a terminal.
        answers_ = std::move(answers);
        // The board calls the model while boardrun runs, and the model holds a bare `this`: the
        // terminal must live until the run is over. The time and the process id that a model is
        // given are not needed here.
        board.add_model([this](double, int) { poll(); });
    }
    // Everything boardrun wrote to the operator.
    const std::string& transcript() {
        // Reads once more before returning, to catch what boardrun wrote after the model's last
        // call, such as the "no answer" line just before it exits. The reference stays tied to the
        // live text, which a later call can lengthen.
        poll();
        return transcript_;
    }

  private:
    // Collects what boardrun has written, counts the questions in it and sends one answer for each
    // question not yet answered. It can be called at any moment and as often as wanted; without a
    // new question it only reads.
    void poll() {
        char buffer[512];
        ssize_t n = 0;
        // Ends at the first read that brings nothing, be it an empty terminal, an end or an error.
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
            transcript_.append(buffer, static_cast<size_t>(n));
        }
        // Counted afresh over the whole transcript, and not over the bytes just read, because a
        // question may be split between two reads and would then be missed.
        size_t asked = 0;
        // Moving on by one character after a hit keeps the search from finding the same question
        // again.
        for (size_t at = 0; (at = transcript_.find("[y/n] ", at)) != std::string::npos; ++at) {
            ++asked;
        }
        // An unclear answer makes boardrun ask again in other words, so that wording counts as a
        // question too.
        for (size_t at = 0; (at = transcript_.find("answer y or n: ", at)) != std::string::npos;
             ++at) {
            ++asked;
        }
        // Never answers ahead of a question. With the answers "maybe" and "YES", the first
        // question makes `asked` 1 and sends "maybe"; the repeated one makes it 2 and sends "YES".
        // When the answers run out, or there were none, the operator stays silent.
        while (given_ < asked && given_ < answers_.size()) {
            // boardrun gets a whole line, as if the operator had pressed Enter.
            const std::string line = answers_[given_++] + "\n";
            [[maybe_unused]] ssize_t w = ::write(master_, line.data(), line.size());
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    // Grows only. Clearing it would bring the number of questions below given_, and later ones
    // would go unanswered.
    std::string transcript_;
    std::vector<std::string> answers_;
    // How many answers have been sent, and so also the index of the next one.
    size_t given_ = 0;
};

// The empty line before the end banner is part of the test's output and must show in the report as
// well.
const std::string led_lines =
    diagnostics(banners("LED", "[led-aux-bar] turn on \n[led-aux-bar] brightness : 0\n\n"));
// Goes to the operator's terminal only, never into the KTAP report, so the cases compare the two
// texts separately.
const std::string led_told =
    "LED: Watch the LEDs: red, blue and orange light for one second each.\n";
// Ends without a newline, since the answer is typed behind it. The raw terminal echoes nothing, so
// in the transcript the next text follows directly: "[y/n] Please answer y or n: ".
const std::string led_asked =
    "LED: Did the red, blue and orange LEDs light one after the other? [y/n] ";

// One dialogue with the operator: what is answered, and what must then appear in the report, on
// the terminal and as the exit status.
struct OperatorCase : Case {
    const char* plan;
    const char* missing_node; // a node the board lacks, if any
    // An empty list is an operator who never answers.
    std::vector<std::string> answers;
    std::string out; // after the plan line
    std::string transcript;
    int status;
};

class Operator : public ::testing::TestWithParam<OperatorCase> {};

// Plays the operator on a simulated terminal. The report and the transcript are both compared
// whole, so an extra question or a prompt that strays into the report fails the case.
TEST_P(Operator, IsToldAskedAndJudges) {
    const OperatorCase& c = GetParam();
    sim::Board board;
    sim::make_healthy(board);
    if (c.missing_node) {
        board.break_node(c.missing_node, sim::Fault::missing);
    }
    OperatorTerminal terminal;
    // Has to be set before the run, which returns only when boardrun has ended; the answers are
    // given from within it.
    terminal.answer_on(board, c.answers);
    board.work_file("line.plan", c.plan);
    const sim::Result r =
        run_boardrun(board, {"--operator", "--tty", terminal.path(), "--plan", "line.plan"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    // Read after the run, so it includes boardrun's last words to the operator.
    EXPECT_EQ(terminal.transcript(), c.transcript);
}

// The answer decides only where the lines have passed: a vibrator that fails by its exit status is
// never asked about, though a "y" lies ready. "YES" shows that case doesn't matter, and "no" that
// whole words are taken. LED with answer=0.5 keeps the silent case short; the default wait is 30
// s. KEYPOWER gets a prompt but no question.
INSTANTIATE_TEST_SUITE_P(
    Run, Operator,
    ::testing::Values(
        OperatorCase{{"yes"},
                     "LED\n",
                     nullptr,
                     {"y"},
                     ktap(led_lines + "# operator answered yes\nok 1 LED\n", 1),
                     led_told + led_asked,
                     0},
        OperatorCase{{"no"},
                     "LED\n",
                     nullptr,
                     {"no"},
                     ktap(led_lines + "# operator answered no\nnot ok 1 LED # the operator "
                                      "answered no\n",
                          1),
                     led_told + led_asked,
                     1},
        OperatorCase{{"unclear_then_yes"},
                     "LED\n",
                     nullptr,
                     {"maybe", "YES"},
                     ktap(led_lines + "# operator answered yes\nok 1 LED\n", 1),
                     led_told + led_asked + "Please answer y or n: ",
                     0},
        OperatorCase{{"no_answer"},
                     "LED answer=0.5\n",
                     nullptr,
                     {},
                     ktap(led_lines + "# no answer from the operator\nnot ok 1 LED # no answer "
                                      "from the operator within 0.5 seconds\n",
                          1),
                     led_told + led_asked + "\nLED: no answer\n",
                     1},
        // A test that fails by its lines is not asked about.
        OperatorCase{{"failed_lines_not_asked"},
                     "VIBRATOR\n",
                     "/sys/class/leds/rumba:vibrator/brightness",
                     {"y"},
                     ktap(diagnostics("[VIBRATOR] start test\n[VIBRATOR] error\n"
                                      "[VIBRATOR] error\n") +
                              "not ok 1 VIBRATOR # exit status 255: the vibrator could not be switched\n",
                          1),
                     "VIBRATOR: Hold the board: the vibrator runs for two seconds.\n",
                     1},
        // The person acts; the lines judge.
        OperatorCase{{"key_pressed"},
                     "KEYPOWER\n",
                     nullptr,
                     {},
                     ktap(diagnostics(banners("KEYPOWER", "[KEYPOWER] Waiting For Key Press\n"
                                                          "[KEYPOWER] Key Press Down!! \n")) +
                              "ok 1 KEYPOWER\n",
                          1),
                     "KEYPOWER: Press the power key.\n",
                     0}),
    CaseName());

// An operator who misses the first prompt: the first attempt times out, the second passes.
TEST(Retries, SecondAttemptThatPassesPasses) {
    sim::Board board;
    // The key's device is all that KEYPOWER needs, so the rest of the healthy board is left out.
    // The 2 makes it /dev/input/event2, which the model feeds below.
    board.add_input_device(2, "pcf50633-input");
    OperatorTerminal terminal;
    // Shared, because the model is handed over to the board while the test still has to read the
    // flag after the run.
    auto pressed = std::make_shared<bool>(false);
    board.add_model([&board, &terminal, pressed](double, int) {
        const std::string& told = terminal.transcript();
        const std::string prompt = "KEYPOWER: Press the power key.\n";
        // Waits for exactly two prompts, that is, for the second attempt to have begun. A press
        // during the first would make that one pass and leave the retry untried. The flag keeps
        // later calls from pressing again.
        if (!*pressed && told == prompt + prompt) {
            *pressed = true;
            board.feed("/dev/input/event2", sim::key_press(KEY_POWER));
        }
    });
    // One retry gives two attempts of a second each: the first runs out untouched, and the second
    // gets the key.
    board.work_file("line.plan", "KEYPOWER timeout=1 retries=1\n");
    const sim::Result r = run_boardrun(board, {"--operator", "--tty", terminal.path(), "--plan",
                                               "line.plan", "--json", "report.json"});
    // The note of an attempt that timed out reads "TIMEOUT 1 seconds", without the "not ok: " that
    // an ordinary failure has. The timed-out attempt leaves no trace in the final result.
    EXPECT_EQ(r.out, ktap("# [KEYPOWER] start test\n# [KEYPOWER] Waiting For Key Press\n"
                          "# attempt 1: TIMEOUT 1 seconds\n" +
                              diagnostics(banners("KEYPOWER", "[KEYPOWER] Waiting For Key Press\n"
                                                              "[KEYPOWER] Key Press Down!! \n")) +
                              "ok 1 KEYPOWER\n",
                          1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Tells the two ways to fail apart: without this, a missing second prompt would show only as
    // an unexpected report.
    EXPECT_TRUE(*pressed) << "the operator was never told twice";
    const Json json = read_json(board);
    EXPECT_EQ(json["tests"][0]["attempts"], 2);
    EXPECT_EQ(json["tests"][0]["verdict"], "pass");
}

// Without an operator the tests that need one are skipped; they never wait.
TEST(Operator, AbsentSkipsTheTestsThatNeedOne) {
    // Two ways to have no operator: told so by the flag, or, for the empty string, no option at
    // all in a run that has no terminal to ask on.
    for (const char* flag : {"--no-operator", ""}) {
        SCOPED_TRACE(*flag ? flag : "no terminal");
        sim::Board board;
        sim::make_healthy(board);
        std::vector<std::string> args = {"LED", "KEYPOWER", "TOUCHPANEL", "DIAL", "AUDIO"};
        // An empty string must not be passed on, since boardrun would see it as an argument.
        if (*flag) {
            args.insert(args.begin(), flag);
        }
        const sim::Result r = run_boardrun(board, args);
        // AUDIO is skipped for a reason of its own, which shows that the operator rule doesn't
        // cover up the placeholder's.
        EXPECT_EQ(r.out, ktap("ok 1 LED # SKIP needs an operator\n"
                              "ok 2 KEYPOWER # SKIP needs an operator\n"
                              "ok 3 TOUCHPANEL # SKIP needs an operator\n"
                              "ok 4 DIAL # SKIP needs an operator\n"
                              "ok 5 AUDIO # SKIP placeholder: boardtest checks nothing here\n",
                              5));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// --- Stopping the runner -------------------------------------------------------------------

// Whether a child of `parent` runs with `argument` as its last argument (read from /proc).
bool runs_child(int parent, const std::string& argument) {
    // If /proc can't be opened, the loop ends at once and the answer is false.
    DIR* proc = ::opendir("/proc");
    bool found = false;
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        int ppid = 0;
        const std::string stat = read_text(dir + "/stat");
        // The command's name stands in parentheses and may itself contain spaces or a ')', so the
        // fields are read from behind the last one: in "12 (a) b) S 77" that leaves the state S
        // and the parent 77. Entries of /proc that aren't processes drop out here.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent) {
            continue;
        }
        const std::string cmdline = read_text(dir + "/cmdline");
        // In cmdline a NUL follows each argument. The one in front makes the match cover a whole
        // argument, so that "XRTC" isn't taken for "RTC". They are built as characters because a
        // NUL in a literal would end the string.
        const std::string last = std::string(1, '\0') + argument + std::string(1, '\0');
        // The size is tested first, or the subtraction would wrap around for a short or empty
        // cmdline.
        found = found || (cmdline.size() > last.size() &&
                          cmdline.compare(cmdline.size() - last.size(), last.size(), last) == 0);
    }
    if (proc) {
        ::closedir(proc);
    }
    return found;
}

// Stops boardrun when one test is done, one is running and one has not begun, and expects a full
// report in spite of that.
TEST(Stop, SigtermMidPlanStillReportsEveryTest) {
    sim::Board board;
    sim::make_healthy(board);
    // A second after RTC has started it is in its first pause (two seconds).
    auto rtc_started = std::make_shared<double>(-1);
    // Makes sure that the signal is sent once, however often the model is called.
    auto sent = std::make_shared<bool>(false);
    board.add_model([rtc_started, sent](double seconds, int pid) {
        // The pid is boardrun's, and boardtest runs as its child with the test's name as the last
        // argument. Watching for that child is surer than a fixed delay, as the time BATTERY takes
        // can vary. Once it has been seen, /proc is not searched again.
        if (*rtc_started < 0 && runs_child(pid, "RTC")) {
            *rtc_started = seconds;
        }
        // A second into a pause of two leaves about as much room on either side: "write : " has
        // surely been read by then, and the next output is not yet due.
        if (!*sent && *rtc_started >= 0 && seconds >= *rtc_started + 1.0) {
            *sent = true;
            ::kill(pid, SIGTERM);
        }
    });
    const sim::Result r = run_boardrun(board, {"--json", "report.json", "BATTERY", "RTC", "GPS"});
    // The plan line promised three results, so each test gets one: BATTERY keeps its pass, RTC
    // shows what it had printed, and GPS is reported as not run.
    EXPECT_EQ(r.out, ktap(battery_ok + "ok 1 BATTERY\n# [RTC] start test\n# [RTC] write : \n"
                                       "not ok 2 RTC # stopped by SIGTERM\n"
                                       "not ok 3 GPS # not run: stopped by SIGTERM\n",
                          3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(*sent) << "RTC never started";
    const Json json = read_json(board);
    EXPECT_EQ(json["tests"][1]["verdict"], "error");
    EXPECT_EQ(json["tests"][2]["verdict"], "error");
    // Zero attempts tells a test that never started from one that was stopped midway, as both have
    // the verdict "error".
    EXPECT_EQ(json["tests"][2]["attempts"], 0);
    EXPECT_EQ(json["failed"], 2);
}

// --- A TAP consumer reads the report -------------------------------------------------------

std::string run_command(const std::string& command, int& status) {
    // Runs a shell command and returns its standard output. `status` gets the exit status, or -1
    // if a signal ended the command; it is left as it was if the command can't be started, so the
    // caller sets it beforehand.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    // Only after reading to the end: pclose waits for the command, which could block on a full
    // pipe if its output were left unread.
    const int wait_status = ::pclose(pipe);
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return out;
}

TEST(Consumer, ProveReadsTheKtapReport) {
    if (::access("/usr/bin/prove", X_OK) != 0) {
        // Fails and does not skip, so that a machine without prove can't look as if the report had
        // been checked.
        GTEST_FAIL() << "prove (Debian's perl) is not installed: scripts/deps installs it";
    }
    sim::Board board;
    sim::make_healthy(board);
    board.break_node("/sys/class/backlight/pcf50633-bl/actual_brightness", sim::Fault::missing);
    // One test for each kind of result: a pass, a skip, a timeout and an ordinary failure. The
    // half second stops RTC in its first pause.
    board.work_file("line.plan", "BATTERY\nAUDIO\nRTC timeout=0.5\nBACKLIGHT\n");
    const sim::Result r = run_boardrun(board, {"--plan", "line.plan"});
    // A run that went otherwise would make prove's answer meaningless, so the test ends here.
    ASSERT_EQ(r.status, 1);
    const std::string report = board.work_dir() + "/report.ktap";
    board.work_file("report.ktap", r.out);
    int status = 0;
    // With --exec cat, prove runs "cat" on the saved report and takes what it prints for a test
    // program's output. Standard error is joined in, so that the whole of prove's view can be
    // searched.
    const std::string verbose =
        run_command("prove --verbose --exec cat " + report + " 2>&1", status);
    EXPECT_EQ(status, 1) << verbose; // prove's own verdict: a test failed
    // prove's view of each result and its summary (other lines name the file and the time).
    std::string out;
    for (size_t at = 0, nl; at < verbose.size(); at = nl + 1) {
        nl = verbose.find('\n', at);
        // A last line without a newline ends at the end of the text; the next step then goes past
        // it and the loop stops.
        nl = nl == std::string::npos ? verbose.size() : nl;
        const std::string line = verbose.substr(at, nl - at);
        // Matched at the start of a line only. No line can begin with two of these, so none is
        // added twice.
        for (const char* start : {"ok ", "not ok ", "Failed ", "  Failed ", "Result: "}) {
            if (line.rfind(start, 0) == 0) {
                out += line + "\n";
            }
        }
    }
    // prove counts the skip as a success and the timeout as a failure, which gives 2 of 4 and the
    // range 3-4. The blank after "subtests" is prove's own.
    EXPECT_EQ(out, "ok 1 BATTERY\n"
                   "ok 2 AUDIO # SKIP placeholder: boardtest checks nothing here\n"
                   "not ok 3 RTC # TIMEOUT 0.5 seconds\n"
                   "not ok 4 BACKLIGHT # exit status 255: the backlight's brightness could not be read\n"
                   "Failed 2/4 subtests \n"
                   "  Failed tests:  3-4\n"
                   "Result: FAIL\n");
}

// --- The command line ----------------------------------------------------------------------

TEST(CommandLine, ListsEveryTestWithItsKindLimitDevicesAndSettings) {
    // The board is left bare: the list describes boardrun's tests and not what a board has.
    sim::Board board;
    const sim::Result r = run_boardrun(board, {"--list"});
    // Compared whole, so the widths of the columns count too. The defaults shown here are those
    // the other tests rely on, such as devices=1 and 3300..4250 mV; changing one means changing
    // the expected reasons as well.
    EXPECT_EQ(
        r.out,
        "TEST        KIND               LIMIT  DEVICES                    SETTINGS\n"
        "BACKLIGHT   automatic            10s  backlight                  min=1\n"
        "LED         operator-judged      15s  leds                       answer=30s\n"
        "KEY911      operator-acted       30s  911-key                    -\n"
        "KEYPOWER    operator-acted       30s  power-key                  -\n"
        "RTC         automatic            15s  rtc                        -\n"
        "VIBRATOR    operator-judged      10s  vibrator                   answer=30s\n"
        "NORFLASH    placeholder            -  -                          -\n"
        "SENSOR      placeholder            -  -                          -\n"
        "SDCARD      placeholder            -  -                          -\n"
        "TOUCHPANEL  operator-acted       60s  touchscreen                -\n"
        "LCD         operator-judged      30s  console,framebuffer        answer=30s\n"
        "AUDIO       placeholder            -  -                          -\n"
        "GPS         automatic           120s  gps                        -\n"
        "GSM         automatic            30s  modem                      -\n"
        "DIAL        operator-acted       60s  modem                      -\n"
        "BLUETOOTH   automatic            40s  bluetooth                  usb=0a12:0001 devices=1\n"
        "WIRELESS    placeholder            -  -                          -\n"
        "GRAPHICS    automatic            20s  framebuffer,graphics-chip  -\n"
        "BATTERY     automatic            10s  battery                    min=3300mV max=4250mV\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(CommandLine, VersionAndHelp) {
    sim::Board board;
    const sim::Result version = run_boardrun(board, {"--version"});
    EXPECT_EQ(version.out, "boardrun 1.0\n");
    EXPECT_EQ(version.status, 0);
    const sim::Result help = run_boardrun(board, {"-h"});
    // Only the first line and the exit status paragraph are checked, so options can be added to
    // the help without touching this test.
    EXPECT_EQ(help.out.rfind("Usage: boardrun [OPTIONS] [NAME...]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0 when every test passed or was skipped"),
              std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
}

} // namespace

// TMPDIR is set before any test runs, overriding the caller's, so that temporary files made by the
// tests, and by programs that inherit the environment, go to the build's chosen folder.
int main(int argc, char* argv[]) {
    ::setenv("TMPDIR", RUN_TMPDIR, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
