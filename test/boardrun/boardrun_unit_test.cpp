// Unit tests of boardrun's pure parts: plans, verdicts, line cutting, KTAP and JSON, scheduling.

#include "cases.hpp"
#include "rule_cases.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "supervisor.hpp"
#include "verdict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <record/json.hpp>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace rules;

using run::Stream;
using run::Verdict;

// --- Plans ---------------------------------------------------------------------------------

TEST(Plan, ReadsTestsSettingsAndComments) {
    // The entries point into the runner's table of tests through their test member, so a name or a
    // time limit is read from there, while settings, retries and timeout belong to the entry.
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    // One text holds the forms a plan may take: a comment line, a blank line, a comment after
    // settings, leading blanks, a tab between words, a CRLF ending and a last line without a
    // newline. The 2 is the retries count for entries that set none.
    ASSERT_TRUE(run::parse_plan("# the line's plan\n"
                                "\n"
                                "BATTERY min=3500 max=4200   # a fresh cell\n"
                                "  GPS\ttimeout=300 retries=1\r\n"
                                "LCD answer=12.5\n"
                                "BLUETOOTH usb=1D6B:0002 devices=0\n"
                                "BATTERY",
                                2, plan, error))
        << error.line << ": " << error.message;
    // Seven lines give five entries: the comment and the blank line leave none behind, and the
    // unterminated last BATTERY still counts.
    ASSERT_EQ(plan.size(), 5u);
    EXPECT_STREQ(plan[0].test->name, "BATTERY");
    EXPECT_EQ(plan[0].number("min"), 3500);
    EXPECT_EQ(plan[0].number("max"), 4200);
    EXPECT_EQ(plan[0].retries, 2); // the runner's count where the plan sets none
    EXPECT_EQ(plan[1].timeout, 300);
    EXPECT_EQ(plan[1].retries, 1);
    // Settings are not limited to whole numbers: 12.5 comes back with its fraction.
    EXPECT_EQ(plan[2].number("answer"), 12.5);
    // LCD sets no timeout, so its entry takes the time limit from the test's own table row.
    EXPECT_EQ(plan[2].timeout, plan[2].test->time_limit);
    // The id keeps the case it was written in; nothing folds 1D6B to lower case.
    EXPECT_EQ(plan[3].text("usb"), "1D6B:0002");
    EXPECT_EQ(plan[3].number("devices"), 0);
    // The second BATTERY gets the default 3300, not the 3500 of the first: settings stay with
    // their own line and do not carry over to a later entry of the same test.
    EXPECT_EQ(plan[4].number("min"), 3300);
    // A setting the test does not declare cannot be read (no quiet 0 or empty text).
    EXPECT_THROW(plan[4].text("usb"), std::logic_error);
    EXPECT_THROW(plan[1].number("min"), std::logic_error);

    std::string dut;
    // A dut line names the board and is no test, so only GPS becomes an entry. The size of 1 also
    // shows that parse_plan replaces what the vector held, here the five entries from above.
    ASSERT_TRUE(run::parse_plan("# board 4217\ndut=SN004217\nGPS\n", 0, plan, error, &dut));
    EXPECT_EQ(dut, "SN004217");
    ASSERT_EQ(plan.size(), 1u);
}

// A board that has only some devices: the plan's has= line, and the reason a test is skipped.
TEST(Plan, BoardsDevicesAndWhatATestLacks) {
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    // Starts at 0 so that the all_devices read below must have been written by parse_plan.
    unsigned has = 0;
    ASSERT_TRUE(run::parse_plan("GPS\n", 0, plan, error, nullptr, &has));
    EXPECT_EQ(has, run::all_devices); // no has= line: every device
    // The has line stands between two tests yet holds for the whole plan: BATTERY, which comes
    // before it, is found lacking too. The list is comma-separated and turns into one bit per
    // device.
    ASSERT_TRUE(run::parse_plan("BATTERY\nhas=backlight,console,framebuffer\nLCD\n", 0, plan,
                                error, nullptr, &has))
        << error.message;
    EXPECT_EQ(has, run::dev_backlight | run::dev_console | run::dev_framebuffer);
    EXPECT_EQ(run::lacking(*plan[0].test, has), "this board has no battery gauge");
    // An empty text means that nothing is lacking and the test can run.
    EXPECT_EQ(run::lacking(*plan[1].test, has), "");
    // With the backlight bit alone, both of the missing devices are named in one reason, joined by
    // "and".
    EXPECT_EQ(run::lacking(*run::find_test("GRAPHICS"), run::dev_backlight),
              "this board has no framebuffer and no graphics chip");
    // An empty list means no device at all, which differs from leaving the line out: 0 here,
    // all_devices in the first case above.
    ASSERT_TRUE(run::parse_plan("has=\nBACKLIGHT\n", 0, plan, error, nullptr, &has));
    EXPECT_EQ(has, 0u);
    EXPECT_EQ(run::lacking(*plan[0].test, has), "this board has no backlight");
}

// One refused plan with the line and the exact message expected. As Case is a base, each row
// starts with an inner brace for it. The text is a view so that a row can hold a NUL byte, but a
// view owns nothing: a text that is no literal needs storage that outlives the tests.
struct BadPlan : Case {
    std::string_view text;
    int line;
    const char* message;
};

class BadPlans : public ::testing::TestWithParam<BadPlan> {};

// Each way of getting a dut line wrong gives the same message, so the rows share it.
const char* const bad_dut =
    "a dut line holds one identity of 1 to 128 printable characters, no blank: dut=ID";
// One character past the limit of 128. It is a named string because BadPlan keeps only a view of
// it; a temporary would be gone by the time the test reads the row.
const std::string dut_129 = "dut=" + std::string(129, 'S') + "\n";

// One rule for every identity the record carries: --dut, --station and a plan's dut= line.
TEST(Plan, IdentityIsPrintableAsciiWithoutBlanks) {
    EXPECT_TRUE(run::valid_identity("SN004217"));
    EXPECT_TRUE(run::valid_identity(std::string(128, 'S')));
    // In order: empty, a blank, a letter outside ASCII, a tab, DEL and a NUL. The NUL row gives
    // its length of 3, since without it the view would end at the NUL and hold the valid "SN".
    for (const std::string_view bad :
         {std::string_view(), std::string_view("SN 1"), std::string_view("SN\xC3\xA9"),
          std::string_view("SN\t1"), std::string_view("SN\x7f"), std::string_view("SN\0", 3)}) {
        EXPECT_FALSE(run::valid_identity(bad)) << bad;
    }
    EXPECT_FALSE(run::valid_identity(std::string(129, 'S')));
}

// A refusal is all or nothing: in "GPS\nled\n" the first line is good, yet the plan comes back
// empty, so a caller cannot run half of a bad plan.
TEST_P(BadPlans, AreRefusedWithTheirLine) {
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    EXPECT_FALSE(run::parse_plan(GetParam().text, 0, plan, error));
    EXPECT_EQ(error.line, GetParam().line);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_TRUE(plan.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Plan, BadPlans,
    ::testing::Values(
        BadPlan{{"unknown_test"}, "GPS\nled\n", 2, "unknown test 'led'"},
        BadPlan{{"unknown_device"},
                "has=backlight,bluetooh\nGPS\n",
                1,
                "unknown device 'bluetooh' (boardrun --list shows them)"},
        BadPlan{{"two_device_lists"},
                "GPS\nhas=backlight rtc\n",
                2,
                "a has line holds one list: has=DEVICE,DEVICE,..."},
        BadPlan{
            {"unknown_setting"}, "# x\n\nGPS colour=red\n", 3, "unknown setting 'colour' for GPS"},
        BadPlan{{"setting_of_another_test"}, "GPS min=3000\n", 1, "unknown setting 'min' for GPS"},
        BadPlan{{"unit_suffix"}, "BATTERY timeout=10s\n", 1, "bad number '10s' for timeout"},
        BadPlan{{"zero_timeout"}, "BATTERY timeout=0\n", 1, "bad number '0' for timeout"},
        BadPlan{{"negative"}, "BATTERY retries=-1\n", 1, "bad number '-1' for retries"},
        BadPlan{{"empty"}, "BATTERY min=\n", 1, "bad number '' for min"},
        BadPlan{{"min_above_max"}, "BATTERY min=4000 max=3000\n", 1, "min is above max"},
        BadPlan{{"bad_usb"}, "BLUETOOTH usb=0a12\n", 1, "bad USB id '0a12' (vvvv:pppp)"},
        BadPlan{{"bare_word"}, "GPS 300\n", 1, "'300' is not a setting (setting=value)"},
        BadPlan{{"dut_with_more"}, "dut=SN1 GPS\n", 1, bad_dut},
        BadPlan{{"dut_empty"}, "GPS\ndut=\n", 2, bad_dut},
        // As --dut: what the record's readers and its schema take.
        BadPlan{{"dut_not_ascii"}, "dut=SN\xC3\xA9\n", 1, bad_dut},
        BadPlan{{"dut_control"}, "dut=SN\x1b[1m\n", 1, bad_dut},
        BadPlan{{"dut_del"}, "dut=SN\x7f\n", 1, bad_dut},
        BadPlan{{"dut_too_long"}, dut_129, 1, bad_dut},
        BadPlan{{"retries_past_the_cap"},
                "GPS retries=101\n",
                1,
                "bad number '101' for retries (at most 100)"},
        BadPlan{{"hex"}, "GPS timeout=0x10\n", 1, "bad number '0x10' for timeout"},
        BadPlan{{"exponent"}, "GPS timeout=1e3\n", 1, "bad number '1e3' for timeout"},
        BadPlan{{"bare_point"}, "GPS timeout=5.\n", 1, "bad number '5.' for timeout"},
        BadPlan{{"past_a_day"}, "GPS timeout=86401\n", 1, "bad number '86401' for timeout"},
        BadPlan{{"nul_byte"},
                std::string_view("GPS\nGPS timeout=10\0x\n", 21),
                2,
                "a NUL byte in the line: the plan is not text"},
        BadPlan{{"byte_order_mark"},
                "\xEF\xBB\xBFGPS\n",
                1,
                "the plan starts with a byte-order mark: save it as plain text without one"}),
    CaseName());

// Compares the names as one text, so a test that is missing, added or moved fails alike. LCD,
// TOUCHPANEL and AUDIO are not part of this plan. Each name adds a blank after it, hence the one
// at the end of the expected text.
TEST(Plan, AutomaticPlanHoldsTheAutomaticTestsInTheToolsOrder) {
    std::string names;
    for (const run::PlanEntry& entry : run::automatic_plan(0)) {
        names += std::string(entry.test->name) + " ";
    }
    EXPECT_EQ(names, "BACKLIGHT RTC GPS GSM BLUETOOTH GRAPHICS BATTERY ");
}

// --- Verdicts ------------------------------------------------------------------------------

class Judge : public ::testing::TestWithParam<JudgeCase> {};

// Runs one row of the rule table twice over the same output: once through run::judge for the
// verdict, reason and values, and once through judged_record for the measurements, which are then
// held against that verdict.
TEST_P(Judge, GivesVerdictReasonAndValues) {
    const JudgeCase& c = GetParam();
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    // The row's settings go through the real plan parser, so a row is written just as a plan line
    // is; a null plan leaves the test's name alone, with its defaults.
    ASSERT_TRUE(run::parse_plan(std::string(c.test) + " " + (c.plan ? c.plan : ""), 0, plan, error))
        << error.message;
    const run::Judgement j = run::judge(plan[0], out_lines(c.out, c.err), c.status);
    EXPECT_EQ(j.verdict, c.verdict);
    EXPECT_EQ(j.reason, c.reason);
    EXPECT_EQ(j.values, c.values);
    // The record's measurements agree with the verdict: a test that passed met every limit it
    // was judged against, and one that missed a limit did not pass (a failure may also have a
    // reason that is no measurement: a line, an exit status). A satellite's or a sample's own
    // reading is an item, not the test's measure.
    const run::Record r = judged_record(plan[0], out_lines(c.out, c.err), c.status);
    // missed collects the measurements outside their limits, named those that met their limits
    // although the reason mentions them.
    std::string missed, named;
    for (const run::Measurement& m : run::measurements(r)) {
        // Items of one satellite or one sample are passed over, as one weak satellite does not
        // fail the test. A reading without limits has nothing to miss.
        if (m.prn || m.sample || m.limits.empty()) {
            continue;
        }
        if (!m.met) {
            missed += m.name + " ";
        } else if (j.reason.find(m.name) != std::string::npos) {
            named += m.name + " ";
        }
    }
    // A pass with a missed limit is a contradiction. So is a failure that blames a measurement
    // which met its limits while none missed. Where some limit was missed, the reason may mention
    // others freely, so named is not looked at.
    if (j.verdict == Verdict::pass) {
        EXPECT_EQ(missed, "") << "passed, yet these measurements missed their limits";
    } else if (missed.empty()) {
        EXPECT_EQ(named, "") << "failed for a measurement that met its limits: " << j.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, Judge, ::testing::ValuesIn(rule_cases()), CaseName());

// A failure line in the middle of a flood fails the test: every line is judged as it passes,
// and the judge keeps none of them.
TEST(Streaming, JudgesEveryLineAsItPasses) {
    // The judge is given lines one by one and asked for its verdict at the end, the way output
    // arrives from a running test.
    const run::PlanEntry graphics = run::default_entry(*run::find_test("GRAPHICS"), 0);
    // The run:: is needed: Judge alone is the fixture class above.
    run::Judge judge(graphics);
    judge.line(Stream::out, "[GRAPHICS] start test");
    for (int i = 0; i < 100000; ++i) {
        judge.line(Stream::out, i == 50000 ? "[GRAPHICS] CMDQ => fail" : "flood");
    }
    // The later "CMDQ => ok" and the regular end line must not undo the failure already seen, nor
    // may the exit status of 0 given to conclude.
    for (const char* line :
         {"[GRAPHICS] VRAM => ok", "[GRAPHICS] CMDQ => ok", "[GRAPHICS] end test"}) {
        judge.line(Stream::out, line);
    }
    const run::Judgement j = judge.conclude(0);
    EXPECT_EQ(j.verdict, Verdict::fail);
    EXPECT_EQ(j.reason, "\"[GRAPHICS] CMDQ => fail\"");
}

// --- KTAP and JSON -------------------------------------------------------------------------

run::Record record(const run::PlanEntry& entry, Verdict verdict, std::string reason) {
    // A record with just what the report tests need. It keeps a pointer to the entry, so the entry
    // must outlive the record; do not pass a temporary. A skipped test was never started and so
    // has 0 attempts.
    run::Record r;
    r.entry = &entry;
    r.verdict = verdict;
    r.reason = std::move(reason);
    r.attempts = verdict == Verdict::skip ? 0 : 1;
    return r;
}

TEST(Ktap, ResultLinesCarryTheirDirectives) {
    const run::PlanEntry gps = run::default_entry(*run::find_test("GPS"), 0);
    EXPECT_EQ(run::ktap_header(3), "KTAP version 1\n1..3\n");
    EXPECT_EQ(run::ktap_result(1, record(gps, Verdict::pass, "")), "ok 1 GPS\n");
    // Only a skip is reported as "ok" with a directive: the test did not run, and that is no
    // failure.
    EXPECT_EQ(run::ktap_result(2, record(gps, Verdict::skip, "needs an operator")),
              "ok 2 GPS # SKIP needs an operator\n");
    EXPECT_EQ(run::ktap_result(3, record(gps, Verdict::fail, "\"[GPS] x\"")),
              "not ok 3 GPS # \"[GPS] x\"\n");
    // For a timeout the record's reason is not printed. The line carries the TIMEOUT directive and
    // the entry's limit, 120 seconds for a default GPS entry.
    EXPECT_EQ(run::ktap_result(4, record(gps, Verdict::timeout, "time limit reached")),
              "not ok 4 GPS # TIMEOUT 120 seconds\n");
    // An error has no directive of its own: it is "not ok" with the reason, and only the totals
    // tell it from a failure.
    EXPECT_EQ(run::ktap_result(5, record(gps, Verdict::error, "stopped by SIGTERM")),
              "not ok 5 GPS # stopped by SIGTERM\n");
}

TEST(Ktap, ToolLinesBecomeDiagnosticsBeforeTheResult) {
    const run::PlanEntry gps = run::default_entry(*run::find_test("GPS"), 0);
    // Fills every part that can come before a result line, to fix their order: notes of earlier
    // attempts, the output, the remark on output held open, the operator's answer and last the
    // result.
    run::Record r = record(gps, Verdict::fail, "x");
    r.notes = {"attempt 1: TIMEOUT 120 seconds"};
    // The carriage return goes, the two control bytes become "?" each, the tab becomes a blank,
    // and the empty line stays as a "# " of its own.
    r.lines = out_lines("[GPS] Can't Open GPS sysfs power control\r\n$GP\x01\x7f\tnoise\n\n");
    // The last member marks a line cut for its length, which the report shows as "[cut]".
    r.lines.push_back({1, Stream::out, "long line", true});
    // The counts are bytes first and then lines, while the text names the lines first: 5 MiB and
    // one byte is written as 5.0 MiB.
    r.lines.push_back(run::left_out_line(Stream::err, 2, {5 * 1024 * 1024 + 1, 123456}));
    r.output_held = true;
    r.answer = "operator answered no";
    EXPECT_EQ(run::ktap_result(1, r),
              "# attempt 1: TIMEOUT 120 seconds\n"
              "# [GPS] Can't Open GPS sysfs power control\n"
              "# $GP?? noise\n"
              "# \n"
              "# long line [cut]\n"
              "# ... 123456 lines (5.0 MiB) of standard error left out ...\n"
              "# the output stayed open after the test ended (a process that left its group "
              "held it): not waited for\n"
              "# operator answered no\n"
              "not ok 1 GPS # x\n");
}

// The report is UTF-8 without control characters whatever the test printed.
TEST(Ktap, TextIsValidUtf8WithoutControls) {
    // Malformed input gives one "?" for each byte: the overlong C0 AF gives two, the surrogate ED
    // A0 80 three. A well-formed character that is not wanted gives a single one, as the three
    // bytes of the line separator do. The no-break space, the zero-width joiner and U+FFFD pass
    // unchanged. The NUL row needs its length of 13 and also shows that carriage returns at the
    // end are dropped, not replaced.
    struct {
        std::string_view in;
        const char* out;
    } const cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"del\x7f c1\xC2\x85 nbsp\xC2\xA0", "del? c1? nbsp\xC2\xA0"},
        {"bad\xFF \xC3 cut \xE2\x82", "bad? ? cut ??"},
        {"overlong\xC0\xAF surrogate\xED\xA0\x80", "overlong?? surrogate???"},
        {std::string_view("nul\0esc\x1b[1m\r\r", 13), "nul?esc?[1m"},
        {"tab\there", "tab here"},
        // Line and paragraph separators, what reorders the text shown, noncharacters.
        {"ls\xE2\x80\xA8 ps\xE2\x80\xA9", "ls? ps?"},
        {"rlo\xE2\x80\xAE lri\xE2\x81\xA6 rlm\xE2\x80\x8F", "rlo? lri? rlm?"},
        {"ffff\xEF\xBF\xBF fdd0\xEF\xB7\x90 1fffe\xF0\x9F\xBF\xBE", "ffff? fdd0? 1fffe?"},
        {"zwj\xE2\x80\x8D fffd\xEF\xBF\xBD", "zwj\xE2\x80\x8D fffd\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run::clean(c.in), c.out) << c.in;
    }
}

TEST(Ktap, TotalsAsKselftestWritesThem) {
    const run::PlanEntry gps = run::default_entry(*run::find_test("GPS"), 0);
    // One record for each verdict and a second pass. A timeout is counted under fail, which makes
    // 2, while an error has its own count.
    const std::vector<run::Record> records = {
        record(gps, Verdict::pass, ""),         record(gps, Verdict::fail, "x"),
        record(gps, Verdict::timeout, "t"),     record(gps, Verdict::skip, "s"),
        record(gps, Verdict::error, "stopped"), record(gps, Verdict::pass, "")};
    EXPECT_EQ(run::ktap_totals(records),
              "# Totals: pass:2 fail:2 xfail:0 xpass:0 skip:1 error:1\n");
}

TEST(Json, RecordReadsBackAsWritten) {
    // Writes a report, reads it first as plain JSON to fix the names and types of the fields, then
    // through the record library, so that the writer and the reader are held to the same form.
    const run::PlanEntry battery = run::default_entry(*run::find_test("BATTERY"), 0);
    const run::PlanEntry audio = run::default_entry(*run::find_test("AUDIO"), 0);
    std::vector<run::Record> records = {record(battery, Verdict::fail, "\"[BATTERY] Fail\""),
                                        record(audio, Verdict::skip, "placeholder")};
    records[0].status = 0;
    records[0].duration = 0.25;
    records[0].values = {{"battery_mv", 3100}};
    // The measurement comes from the real judge, so its name, unit and limits are those of the
    // BATTERY rule with its default limits.
    records[0].measurements =
        run::judge(battery, out_lines("[BATTERY] 3100 mV\n"), 0).measurements;
    run::Measurement read_only; // a reading without limits: only read
    read_only.name = "charge";
    read_only.value = 42;
    read_only.unit = "%";
    records[0].measurements.push_back(read_only);
    // A normal line, a line from standard error with a byte that is not UTF-8, the mark where
    // lines were left out, and a cut line. The times are the seconds written to the record.
    records[0].lines = {{0.125, Stream::out, "[BATTERY] 3100 mV"},
                        {0.2, Stream::err, std::string("bad \xff byte")},
                        run::left_out_line(Stream::out, 0.3, {70000, 900}),
                        {0.4, Stream::out, "cut short", true}};
    // Index 0 is standard output, 1 standard error. The report takes its counts from here and
    // drops the mark among the lines, so both must be set for the two reports to tell the same.
    records[0].left_out[0] = {70000, 900};
    run::RunInfo info;
    info.id = run::random_uuid();
    info.station = "line1-a";
    info.start = "2026-12-14T08:00:00.000Z";
    info.end = "2026-12-14T08:00:09.250Z";
    info.boardtest_version = "1.0";
    info.boardrun_version = "1.1";
    const std::string text = run::json_report(info, "/usr/bin/boardtest", records);
    // Parsing throws on malformed JSON or bad UTF-8, so this line alone already checks that the
    // raw \xff did not reach the report.
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["version"], record::newest_version);
    EXPECT_EQ(json["id"], info.id);
    // The field is written even without an identity, as null; the record library reads that back
    // as an empty text further down.
    EXPECT_TRUE(json["dut"].is_null()); // none given
    EXPECT_EQ(json["station"], "line1-a");
    EXPECT_EQ(json["start"], info.start);
    EXPECT_EQ(json["end"], info.end);
    EXPECT_EQ(json["boardtest_version"], "1.0");
    EXPECT_EQ(json["boardrun_version"], "1.1");
    EXPECT_EQ(json["boardtest"], "/usr/bin/boardtest");
    // The totals count both records: the failed battery and the skipped audio, none passed.
    EXPECT_EQ(json["passed"], 0);
    EXPECT_EQ(json["failed"], 1);
    EXPECT_EQ(json["skipped"], 1);
    ASSERT_EQ(json["tests"].size(), 2u);
    const auto& t = json["tests"][0];
    EXPECT_EQ(t["number"], 1);
    EXPECT_EQ(t["name"], "BATTERY");
    EXPECT_EQ(t["verdict"], "fail");
    EXPECT_EQ(t["reason"], "\"[BATTERY] Fail\"");
    EXPECT_EQ(t["status"], 0);
    EXPECT_EQ(t["attempts"], 1);
    EXPECT_EQ(t["duration"], 0.25);
    EXPECT_EQ(t["values"]["battery_mv"], 3100);
    // JSON numbers compare by value, so 3100 and 3100.0 are equal here. The charge has no limits,
    // and with them the met field is left out too: there was nothing to meet.
    EXPECT_EQ(t["measurements"], nlohmann::json::parse(R"([{"name": "battery", "value": 3100.0,
        "unit": "mV", "limits": {"min": 3300.0, "max": 4250.0}, "met": false},
        {"name": "charge", "value": 42.0, "unit": "%"}])"));
    EXPECT_EQ(t["lines"][0]["time"], 0.125);
    EXPECT_EQ(t["lines"][0]["stream"], "stdout");
    EXPECT_EQ(t["lines"][0]["text"], "[BATTERY] 3100 mV");
    EXPECT_EQ(t["lines"][1]["stream"], "stderr");
    EXPECT_EQ(t["lines"][1]["text"], "bad \xEF\xBF\xBD byte"); // replaced, not refused
    EXPECT_FALSE(t["lines"][1].contains("cut"));
    // Index 2 is the record's fourth line, since the mark before it was dropped. The cut field is
    // written only where a line was cut, as the check above shows.
    EXPECT_EQ(t["lines"][2]["cut"], true);
    EXPECT_EQ(t["lines"].size(), 3u); // the mark where lines were left out is no line
    EXPECT_EQ(t["left_out"]["stdout"], nlohmann::json({{"bytes", 70000}, {"lines", 900}}));
    EXPECT_EQ(t["left_out"]["stderr"], nlohmann::json({{"bytes", 0}, {"lines", 0}}));
    EXPECT_EQ(t["output_held"], false);
    EXPECT_EQ(t["settings"],
              nlohmann::json({{"timeout", 10}, {"retries", 0}, {"min", 3300}, {"max", 4250}}));
    const auto& skipped = json["tests"][1];
    EXPECT_EQ(skipped["verdict"], "skip");
    // Nothing ran, so there is no exit status and null says so; 0 would read as a clean exit.
    // Values, lines and measurements keep their types and are merely empty, so a reader needs no
    // special case for them.
    EXPECT_TRUE(skipped["status"].is_null());
    EXPECT_TRUE(skipped["values"].is_object());
    EXPECT_TRUE(skipped["lines"].is_array());
    EXPECT_EQ(skipped["measurements"], nlohmann::json::array());

    // The record library reads back what it wrote.
    record::Record read;
    std::string error;
    ASSERT_TRUE(record::parse_record(text, 0, read, error)) << error;
    EXPECT_EQ(read.version, record::newest_version);
    EXPECT_EQ(read.id, info.id);
    EXPECT_EQ(read.dut, "");
    EXPECT_EQ(std::tie(read.station, read.start, read.end, read.boardtest),
              std::tie(info.station, info.start, info.end, "/usr/bin/boardtest"));
    EXPECT_EQ(std::tie(read.passed, read.failed, read.skipped), std::make_tuple(0, 1, 1));
    ASSERT_EQ(read.tests.size(), 2u);
    const record::TestResult& r = read.tests[0];
    // Ties compare member by member, so one statement checks the whole row.
    EXPECT_EQ(std::tie(r.number, r.name, r.verdict, r.reason, r.attempts, r.duration),
              std::make_tuple(1, "BATTERY", "fail", "\"[BATTERY] Fail\"", 1, 0.25));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.failed());
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(std::tie(r.lines[1].err, r.lines[1].text, r.lines[1].cut),
              std::make_tuple(true, "bad \xEF\xBF\xBD byte", false));
    EXPECT_EQ(std::tie(r.lines[2].time, r.lines[2].text, r.lines[2].cut),
              std::make_tuple(0.4, "cut short", true));
    EXPECT_EQ(std::tie(r.left_out[0].bytes, r.left_out[0].lines), std::make_tuple(70000, 900));
    // The 900 of standard output and the 0 of standard error.
    EXPECT_EQ(r.left_out_lines(), 900u);
    EXPECT_EQ(r.values, (std::vector<std::pair<std::string, long long>>{{"battery_mv", 3100}}));
    ASSERT_EQ(r.measurements.size(), 2u);
    const record::Measurement& battery_read = r.measurements[0];
    EXPECT_EQ(std::tie(battery_read.name, battery_read.unit), std::tie("battery", "mV"));
    EXPECT_EQ(battery_read.value, 3100);
    EXPECT_EQ(battery_read.limits.min, 3300);
    EXPECT_EQ(battery_read.limits.max, 4250);
    EXPECT_FALSE(battery_read.met);
    EXPECT_TRUE(r.measurements[1].limits.empty());
    // A reading without a met field counts as met, so a reader that looks for missed limits does
    // not stop at it.
    EXPECT_TRUE(r.measurements[1].met); // read: it missed nothing
    EXPECT_EQ(read.tests[1].verdict, "skip");
    // The null status comes back as no value, which is not the same as the battery's status of 0.
    EXPECT_FALSE(read.tests[1].status);
}

// A record of `entry` whose lines were judged as they passed.
run::Record judged(const run::PlanEntry& entry, const std::string& out) {
    // The exit status is 0, so the verdict rests on the output alone.
    return judged_record(entry, out_lines(out), 0);
}

TEST(Json, MeasurementsCarryTheirUnitsLimitsAndItems) {
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    ASSERT_TRUE(run::parse_plan("GPS\nTOUCHPANEL\nBLUETOOTH devices=2\nLCD\n", 0, plan, error));
    // Heard twice: once a second.
    const run::Record gps =
        judged(plan[0], "[GPS] start test\nPRN= 7, CN: 40\nPRN= 12, CN: 30\nPRN= 7, CN: 45\n"
                        "PRN= 12, CN: 28\n[GPS] end test\n");
    const std::vector<run::Measurement> g = run::measurements(gps);
    // Two measurements of the whole test, the count and the best value, then one item for each of
    // the two satellites.
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].name, "satellites");
    EXPECT_EQ(g[0].value, 2);
    EXPECT_EQ(g[2].prn, 7);
    EXPECT_EQ(g[2].value, 45);
    EXPECT_EQ(g[1].name, "best_cn");
    EXPECT_EQ(g[1].value, 45);
    EXPECT_EQ(g[1].limits.above, run::gps_good_cn);
    EXPECT_TRUE(g[1].met);
    EXPECT_EQ(g[3].name, "satellite_cn");
    EXPECT_EQ(g[3].prn, 12);
    EXPECT_EQ(g[3].value, 30);
    EXPECT_EQ(g[3].unit, "dB-Hz");
    // Satellite 12 misses the limit with its 30 while best_cn meets it with 45: an item can miss
    // where the test's own measure does not.
    EXPECT_FALSE(g[3].met);

    const run::Record touch = judged(plan[1], "1 - 1765699200.250000:    120    300    255\n");
    const std::vector<run::Measurement> t = run::measurements(touch);
    // One sample gives the count and four items, so 1 + 4. The count of 1 misses the minimum of
    // 20.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_FALSE(t[0].met);
    EXPECT_EQ(t[0].limits.min, 20);
    EXPECT_EQ(t[1].name, "touch_x");
    EXPECT_EQ(t[1].value, 120);
    EXPECT_EQ(t[1].unit, "px");
    EXPECT_EQ(t[2].value, 300);
    EXPECT_EQ(t[3].value, 255);
    EXPECT_EQ(t[4].name, "touch_time");
    // The quarter second is exact in a double, so comparing for equality is sound.
    EXPECT_EQ(t[4].value, 1765699200.25);
    EXPECT_EQ(t[4].sample, 1);

    const run::Record bt = judged(plan[2], b("BLUETOOTH", bt_ok));
    EXPECT_EQ(bt.reason, "the scan found 1 device, 2 wanted");
    const std::vector<run::Measurement> b = run::measurements(bt);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].limits.min, 2); // the plan's devices=
    EXPECT_FALSE(b[0].met);

    run::Record lcd = record(plan[3], Verdict::fail, "the operator answered no");
    // No output was judged here: the measurement is drawn from the answer, whose last word is
    // compared with the expected "yes".
    lcd.answer = "operator answered no";
    const std::vector<run::Measurement> l = run::measurements(lcd);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].name, "operator_answer");
    EXPECT_EQ(l[0].text, "no");
    EXPECT_EQ(l[0].limits.expect, "yes");
    EXPECT_FALSE(l[0].met);
}

// The record's brightness and the verdict agree: a dark backlight misses the default min=1.
TEST(Json, BrightnessCarriesTheRulesLowestGoodValue) {
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    ASSERT_TRUE(run::parse_plan("BACKLIGHT\nBACKLIGHT min=0\n", 0, plan, error));
    // The same output, brightness 0, under two plans: it misses the default minimum of 1 and meets
    // min=0. Verdict, limit and met must change together.
    for (const auto& [entry, met] : {std::pair{&plan[0], false}, std::pair{&plan[1], true}}) {
        const run::Record r = judged(*entry, b("BACKLIGHT", "[backlight] brightness : 0\n \n"));
        EXPECT_EQ(r.verdict, met ? Verdict::pass : Verdict::fail);
        const std::vector<run::Measurement> m = run::measurements(r);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].limits.min, met ? 0 : 1);
        EXPECT_EQ(m[0].met, met);
    }
}

// --- What is kept of a test's output ---------------------------------------------------------

// However a test writes (a byte at a time, a flood, a line without end), the keeper holds its
// first and last part within their bounds, hands every line on, and counts what lies between.
TEST(Keep, HoldsTheFirstAndLastPartsWhateverTheTestWrites) {
    // Small writes split a line over many feeds, and large ones bring many lines at once or only a
    // part of one. The last case has lines of 1 MiB, far beyond the 4096 bytes kept of a line.
    struct {
        const char* name;
        size_t piece; // bytes per write
        std::string line;
        size_t count;
    } const cases[] = {
        {"byte_at_a_time", 1, "line", 20000},
        {"flood", 65536, "a somewhat longer line of output", 100000},
        {"without_end", 65536, std::string(1 << 20, 'x'), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run::Keeper keeper;
        size_t handed = 0, most = 0;
        // Called once for each line, also for those the keeper will not keep. A line above 4096
        // bytes arrives shortened and with cut set, and still just once.
        const run::Keeper::Each each = [&](Stream, std::string_view text, bool cut) {
            ++handed;
            EXPECT_LE(text.size(), 4096u);
            EXPECT_EQ(cut, c.line.size() > 4096);
        };
        std::string all;
        for (size_t i = 0; i < c.count; ++i) {
            all += c.line + "\n";
        }
        double time = 0;
        for (size_t at = 0; at < all.size(); at += c.piece) {
            // The time rises with every write, so that the time of a line tells which write
            // completed it.
            keeper.feed(Stream::out, std::string_view(all).substr(at, c.piece), time += 0.002,
                        each);
            // The largest amount held after any write, not only at the end: a keeper that grew and
            // shrank again would still be caught. The 3 MiB of the last case must stay under 512
            // KiB.
            most = std::max(most, keeper.held());
        }
        // Must come before lines(): it closes what is still open, such as a last line without a
        // newline.
        keeper.finish(each);
        EXPECT_EQ(handed, c.count);
        EXPECT_LT(most, 512u * 1024) << "held at most";
        run::LeftOut left_out[2];
        const std::vector<run::Line> lines = keeper.lines(left_out);
        // Each part holds at most 1000 lines and 64 KiB, a newline counted with each line. Lines
        // of 32 characters would give 65536 / 33 = 1985, so 1000 is the bound. Cut lines of 4096
        // give 65536 / 4097 = 15, and as there are only 3, all 3 are kept.
        const size_t kept = std::min(c.count, std::min<size_t>(1000, 65536 / (std::min<size_t>(
                                                                            c.line.size(), 4096) + 1)));
        // Output that fits into both parts is shown whole. Otherwise there are two full parts and
        // one mark between them: 100000 lines give 2001 entries, with 98000 lines left out.
        const size_t shown = c.count <= 2 * kept ? c.count : 2 * kept + 1;
        ASSERT_EQ(lines.size(), shown);
        if (c.count > 2 * kept) {
            EXPECT_TRUE(lines[kept].gap);
            EXPECT_EQ(left_out[0].lines, c.count - 2 * kept);
            EXPECT_EQ(left_out[0].bytes, (c.count - 2 * kept) * (c.line.size() + 1));
        }
        EXPECT_FALSE(lines.back().gap);
        // The last newline is in the last write, so the last line carries that write's time.
        EXPECT_EQ(lines.back().time, time);
    }
}

TEST(Keep, CountsALineLeftOutWithAllItsBytesAndMergesTheStreams) {
    run::Keeper keeper;
    const run::Keeper::Each none;
    std::string lines;
    for (int i = 0; i < 1000; ++i) {
        // A thousand lines are only 6000 bytes, so it is the bound on lines that fills the first
        // part and sends the next line on.
        lines += "short\n";
    }
    keeper.feed(Stream::out, lines, 1, none);                         // the first part
    keeper.feed(Stream::out, std::string(10000, 'x') + "\n", 2, none); // left out
    keeper.feed(Stream::out, lines, 3, none);                         // the last part
    keeper.feed(Stream::err, "error line\nno newline", 3, none);
    keeper.finish(none);
    run::LeftOut left_out[2];
    const std::vector<run::Line> kept = keeper.lines(left_out);
    // The whole length counts, 10000 and the newline, although no more than 4096 bytes of such a
    // line are ever held.
    EXPECT_EQ(left_out[0].bytes, 10001u);
    EXPECT_EQ(left_out[0].lines, 1u);
    EXPECT_EQ(left_out[1].bytes, 0u);
    // 1000 lines of the first part, 2 of standard error, 1 mark and 1000 of the last part.
    ASSERT_EQ(kept.size(), 2003u);
    // Complete at one time: standard error's lines first.
    EXPECT_EQ(kept[1000].text, "error line");
    EXPECT_EQ(kept[1001].text, "no newline");
    // The mark stands directly before the last part, after the error lines of time 3, although the
    // line it stands for came at time 2. The size is rounded: 10001 bytes are written as 10 KiB.
    EXPECT_EQ(kept[1002].text, "... 1 lines (10 KiB) of standard output left out ...");
    EXPECT_EQ(kept[1003].text, "short");
}

// A record's test entry stays within its share of the record whatever the test printed: the
// lines that do not fit are left out from the middle and counted, and past them a touch test's
// samples.
TEST(Json, TestEntryStaysWithinItsShare) {
    std::vector<run::PlanEntry> plan;
    run::PlanError error;
    ASSERT_TRUE(run::parse_plan("GRAPHICS\nTOUCHPANEL\n", 0, plan, error));
    run::Record noisy = record(plan[0], Verdict::fail, "\"\x01\x02\"");
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        // A control character takes six characters in JSON, so an entry grows well beyond its
        // text. The budget has to be kept on the written size, not on the size of the lines.
        text += "line " + std::to_string(i) + " \x01\x02\x03 noise\n";
    }
    noisy.lines = out_lines(text);
    // Lines the keeper had already left out: those dropped for the budget are added to these 5,
    // not put in their place.
    noisy.left_out[0] = {500, 5};
    std::string samples;
    for (int i = 1; i <= 2000; ++i) {
        samples += std::to_string(i) + " - 1765699200.250000:    120    300    255\n";
    }
    const run::Record touch = judged(plan[1], samples);
    // The first budget holds everything, the other two force lines and samples out.
    for (const size_t budget : {size_t(1) << 30, size_t(64) * 1024, size_t(16) * 1024}) {
        SCOPED_TRACE(budget);
        const std::string entry = run::json_test(1, noisy, budget, true);
        EXPECT_LE(entry.size(), budget);
        const auto j = nlohmann::json::parse(entry);
        const auto& lines = j["lines"];
        ASSERT_GE(lines.size(), 2u);
        // The record keeps control characters, escaped, where the KTAP report would show "?".
        EXPECT_EQ(lines[0]["text"], "line 0 \x01\x02\x03 noise");
        EXPECT_EQ(lines.back()["text"], "line 1999 \x01\x02\x03 noise");
        // The lines missing from the entry must all be found in its count: if 300 of the 2000 were
        // dropped, left_out would say 305.
        const size_t gone = 2000 - lines.size();
        EXPECT_EQ(j["left_out"]["stdout"]["lines"], 5 + gone);
        // Both directions: nothing is dropped while there is room, and something is under the
        // small budgets.
        EXPECT_EQ(budget > 1000000, gone == 0);

        // With false the entry is not the first of its list and starts with a separator. It counts
        // towards the budget and is cut off before parsing.
        const std::string t = run::json_test(2, touch, budget, false);
        EXPECT_LE(t.size(), budget);
        const auto measured = nlohmann::json::parse(t.substr(1))["measurements"];
        EXPECT_EQ(measured[0]["name"], "samples"); // the count stays
        // Complete only under the large budget: the count and four items for each of the 2000
        // samples, 8001 in all.
        EXPECT_EQ(budget > 1000000, measured.size() == 1 + 4 * 2000);
    }
    // A whole record of a long plan of such tests stays within the record's bound.
    noisy.lines.resize(800); // more than a thousandth of the bound
    // The longest plan allowed, each test with more lines than an equal share of the bound can
    // take.
    std::vector<run::Record> records(run::max_plan_tests, noisy);
    run::RunInfo info;
    info.id = run::random_uuid();
    const std::string whole = run::json_report(info, "/usr/bin/boardtest", records);
    // The 4096 leave room for what surrounds the tests: the run's own fields and totals.
    EXPECT_LE(whole.size(), run::record_budget + 4096);
    // The bound is kept by shrinking entries; no test may vanish from the record.
    EXPECT_EQ(nlohmann::json::parse(whole)["tests"].size(), run::max_plan_tests);
}

// --- Scheduling ----------------------------------------------------------------------------

TEST(Schedule, SharesNoDeviceAndOneOperatorAtATime) {
    using run::State;
    // A slot holds the devices a test uses, whether it needs the operator, and its state. gsm and
    // dial share the modem, dial and led share the operator.
    const run::Slot gps{run::dev_gps, false, State::pending};
    const run::Slot gsm{run::dev_modem, false, State::pending};
    const run::Slot dial{run::dev_modem, true, State::pending};
    const run::Slot led{run::dev_leds, true, State::pending};
    // Takes the slot by value, so the constants above stay pending for the next check.
    auto running = [](run::Slot s) {
        s.state = State::running;
        return s;
    };
    auto done = [](run::Slot s) {
        s.state = State::done;
        return s;
    };
    // The result is the index of the slot to start, the first that can run, or -1. The second
    // argument is the number of jobs allowed at once.
    EXPECT_EQ(run::next_to_start({gps, gsm}, 1), 0);
    EXPECT_EQ(run::next_to_start({running(gps), gsm}, 1), -1); // one job
    EXPECT_EQ(run::next_to_start({running(gps), gsm}, 2), 1);
    // dial has to wait, but it does not hold up the tests behind it: gps at index 2 overtakes it.
    EXPECT_EQ(run::next_to_start({running(gsm), dial, gps}, 4), 2); // the modem is busy
    EXPECT_EQ(run::next_to_start({running(led), dial, gps}, 4), 2); // the operator is busy
    EXPECT_EQ(run::next_to_start({done(led), dial, gps}, 4), 1);
    // Nothing is left to start. The -1 is the same as for "not now" above, so a caller must look
    // at the states to tell the two apart.
    EXPECT_EQ(run::next_to_start({done(gps), done(gsm)}, 4), -1);
}

TEST(Schedule, EveryTestDeclaresItsDevicesAndOperatorTestsTheirWords) {
    for (const run::TestInfo& test : run::tests) {
        SCOPED_TRACE(test.name);
        // Comparing two truths checks both directions: a placeholder claims no device, and every
        // other test must claim one, or the scheduler would run it beside a test that uses the
        // same hardware.
        EXPECT_EQ(test.devices == 0, test.kind == run::Kind::placeholder);
        EXPECT_EQ(test.question != nullptr, test.kind == run::Kind::operator_judged);
        // An operator who only acts needs to be told what to do but is asked nothing, so such a
        // test has an instruction and no question.
        EXPECT_EQ(test.instruction != nullptr, test.kind == run::Kind::operator_judged ||
                                                   test.kind == run::Kind::operator_acted);
        EXPECT_GT(test.time_limit, 0);
    }
}

// The manual page lists every setting of the table: name, the tests that take it, its meaning
// and default.
TEST(Catalog, ManualPageListsEverySetting) {
    std::string page;
    if (FILE* file = std::fopen(BOARDRUN_MAN_PAGE, "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            page.append(buffer, n);
        }
        std::fclose(file);
    }
    // Catches a page that cannot be opened as well as an empty one; without it each setting would
    // fail with a misleading "no entry".
    ASSERT_FALSE(page.empty()) << "cannot read " << BOARDRUN_MAN_PAGE;
    // Each setting's entry: ".BI name= unit", then for each test that takes it a line
    // "TESTS: meaning (default value" (tests that share the meaning share the line).
    auto entry = [&](const std::string& name) {
        // The ".BI " before and "= " after make the name match whole. The entry runs to the next
        // ".TP" line, or to the end of the page for the last one, so that a text found in it
        // belongs to this setting.
        const size_t at = page.find(".BI " + name + "= ");
        if (at == std::string::npos) {
            return std::string();
        }
        const size_t end = page.find("\n.TP\n", at);
        return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    for (const run::Setting* every : {&run::timeout_setting, &run::retries_setting}) {
        SCOPED_TRACE(every->name);
        EXPECT_NE(entry(every->name).find(std::string("\nevery test: ") + every->meaning),
                  std::string::npos);
    }
    for (const run::TestInfo& test : run::tests) {
        // A test's settings end with an entry whose name is null; a table without it would be read
        // past its end.
        for (const run::Setting* s = test.settings; s->name; ++s) {
            SCOPED_TRACE(std::string(test.name) + " " + s->name);
            const std::string text = entry(s->name);
            ASSERT_FALSE(text.empty()) << "no entry";
            // The text stops after the default value, so the page is free to add a unit before the
            // closing bracket.
            const std::string tail = std::string(": ") + s->meaning + " (default " + s->fallback;
            const size_t at = text.find(tail);
            ASSERT_NE(at, std::string::npos) << text << "\nwanted: ..." << tail;
            // Goes back from the meaning to the start of its line: what lies between is the list
            // of tests that share it.
            const size_t line = text.rfind('\n', at) + 1;
            const std::string tests = text.substr(line, at - line);
            // Commas around both sides make the name match as a whole: "LCD, GPS" becomes ", LCD,
            // GPS,", which holds ", GPS," but would not match a mere part of a longer name.
            EXPECT_NE((", " + tests + ",").find(std::string(", ") + test.name + ","),
                      std::string::npos)
                << tests;
        }
    }
}

} // namespace
