// boardreport's pure parts: times, the overview's figures, the page's escaping, and the SQLite
// schema's migration and one-copy rule.
#include "glance.hpp"
#include "html.hpp"
#include "overview.hpp"
#include "record.hpp"
#include "store.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace report;

// A bare date stands for midnight, and a fraction of a second is dropped: 16:03:51 is 57831
// seconds after 1797206400, which gives 1797264231 with or without the .123456789. A time must end
// in Z; a missing zone, an offset, a point with no digits after it, month 13, hour 24, a short
// year or a leading space is refused.
TEST(Time, ReadsUtcAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        long long seconds;
    };
    const Case cases[] = {
        {"2026-12-14", true, 1797206400},
        {"2026-12-14T16:03:51Z", true, 1797264231},
        {"2026-12-14T16:03:51.123456789Z", true, 1797264231},
        {"2026-12-14T16:03:51", false, 0},
        {"2026-12-14T16:03:51+01:00", false, 0},
        {"2026-12-14T16:03:51.Z", false, 0},
        {"2026-13-14", false, 0},
        {"26-12-14", false, 0},
        {" 2026-12-14", false, 0},
        {"2026-12-14T24:00:00Z", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        long long seconds = 0;
        EXPECT_EQ(parse_utc(c.text, seconds), c.ok);
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
    EXPECT_EQ(utc_text(1797264231), "2026-12-14T16:03:51Z");
}

// Gives a test a database path of its own. mkstemp() makes the name unique, the empty file is then
// removed so that open_database() starts from no file at all, and the destructor removes the
// database with SQLite's write-ahead files beside it. Declare it before the database handle:
// locals are destroyed in reverse order, so the handle goes before the files are unlinked.
struct TempDb {
    std::string path;
    TempDb() {
        char name[] = "/tmp/boardreport-unit-XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        path = name;
        ::unlink(name);
    }
    ~TempDb() {
        for (const char* end : {"", "-wal", "-shm"}) {
            ::unlink((path + end).c_str());
        }
    }
};

// Builds one record from test names and verdicts. Start and end are the same moment, and a verdict
// other than pass or skip gets the reason "NAME broke", so repeated failures of one test share a
// reason and can be counted together.
Document record(const std::string& board, const std::string& station, const std::string& start,
                std::vector<std::pair<std::string, std::string>> verdicts) {
    // Counts the records made in the whole process: it keeps the ids apart, so that none is taken
    // for a copy, and also feeds the passing battery readings.
    static int made = 0;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++made);
    Document d;
    Record& r = d.record;
    r.version = 2;
    r.id = id;
    r.dut = board;
    r.station = station;
    r.start = r.end = start;
    for (auto& [name, verdict] : verdicts) {
        TestResult t;
        t.number = name == "GPS" ? 1 : 2; // the plan's numbers, in a record of some tests too
        t.name = name;
        t.verdict = verdict;
        t.reason = verdict == "pass" || verdict == "skip" ? "" : name + " broke";
        t.attempts = 1;
        // A skipped battery test has no reading. A failing one reads 3100, under the minimum of
        // 3300; a passing one reads 3900 plus 10 for each record made so far, this one included,
        // which stays within 4250 up to the 35th record.
        if (name == "BATTERY" && verdict != "skip") {
            Measurement m;
            m.name = "battery";
            m.value = verdict == "pass" ? 3900 + 10 * made : 3100;
            m.unit = "mV";
            m.limits.min = 3300;
            m.limits.max = 4250;
            m.met = verdict == "pass";
            t.measurements.push_back(m);
        }
        r.tests.push_back(t);
    }
    d.text = "{}";
    return d;
}

// The overview from the summaries kept as records are added, and from those made for a filter
// that every record passes: both the same. `glances` gets the glance both ways.
std::pair<Overview, Overview> overviews(std::vector<Document> records,
                                        std::pair<Glance, Glance>* glances = nullptr) {
    TempDb temp;
    auto db = open_database(temp.path, true, 1);
    // In two batches, out of order: the summaries are brought up to date each time.
    std::vector<Document> late(records.begin(), records.begin() + 2);
    // The first two records of the list go in last, so the list needs at least two. When they
    // start before others already stored, the kept summaries have to give up what they had taken
    // for a board's first record.
    std::vector<Document> early(records.begin() + 2, records.end());
    for (auto* batch : {&early, &late}) {
        db->begin_write();
        add_records(*db, *batch);
        db->commit();
    }
    Filter all;
    all.since = "2000-01-01T00:00:00Z";
    if (glances) {
        *glances = {load_glance(*db, Filter{}), load_glance(*db, all)};
    }
    return {make_overview(*db, Filter{}), make_overview(*db, all)};
}

TEST(Overview, FirstPassAndFinalYieldPerBoardAndTest) {
    // A passes; B fails BATTERY, is mended at the rework station and passes; C times out on GPS
    // twice; D skips GPS (it never counts for GPS); E fails GPS and BATTERY, and its retest of
    // BATTERY alone passes: E has not passed (GPS failed where it last ran).
    std::pair<Glance, Glance> glances;
    // The figures must follow the start times, not the order of the list: B's and E's first
    // failures stand at the top and so are stored after their passing retests. On a first run the
    // battery readings of the boards' first records are 3100 for B and E, 3950 for A, 3960 for C
    // and 3980 for D.
    const auto both = overviews(
        {
                                  record("B", "s1", "2026-12-14T08:10:00Z",
                                         {{"GPS", "pass"}, {"BATTERY", "fail"}}),
                                  record("E", "s1", "2026-12-14T09:00:00Z",
                                         {{"GPS", "fail"}, {"BATTERY", "fail"}}),
                                  record("B", "rework", "2026-12-15T09:00:00Z",
                                         {{"GPS", "pass"}, {"BATTERY", "pass"}}),
                                  record("E", "rework", "2026-12-15T10:00:00Z", {{"BATTERY", "pass"}}),
                                  record("A", "s1", "2026-12-14T08:00:00Z",
                                         {{"GPS", "pass"}, {"BATTERY", "pass"}}),
                                  record("C", "s2", "2026-12-14T08:20:00Z",
                                         {{"GPS", "timeout"}, {"BATTERY", "pass"}}),
                                  record("C", "s2", "2026-12-14T08:40:00Z",
                                         {{"GPS", "timeout"}, {"BATTERY", "pass"}}),
                                  record("D", "s2", "2026-12-14T08:30:00Z",
                                         {{"GPS", "skip"}, {"BATTERY", "pass"}}),
                              },
        &glances);
    // The glance: each board's first record (B's and E's came after their retests), the same
    // from the sums as from the records.
    for (const Glance* g : {&glances.first, &glances.second}) {
        ASSERT_EQ(g->distributions.size(), 1u);
        const Distribution& battery = g->distributions[0];
        EXPECT_EQ(battery.test, "BATTERY");
        EXPECT_EQ(battery.boards, 5u);
        EXPECT_EQ(battery.lowest, 3100);
        size_t missed = 0;
        for (const Bin& b : battery.bins) {
            missed += b.missed;
        }
        EXPECT_EQ(missed, 2u); // B and E
        ASSERT_EQ(g->by_hour.size(), 2u);
        EXPECT_EQ(g->by_hour[0].when, "2026-12-14T08");
        EXPECT_EQ(g->by_hour[0].boards, 4u);
        EXPECT_EQ(g->by_hour[0].first_pass, 2u); // A, D
        EXPECT_EQ(g->by_hour[1].boards, 1u);     // E
        EXPECT_EQ(g->by_hour[1].first_pass, 0u);
    }
    EXPECT_EQ(glances.first.distributions[0].bins.size(),
              glances.second.distributions[0].bins.size());
    EXPECT_EQ(summary_text(both.first, "x"), summary_text(both.second, "x"));
    EXPECT_EQ(overview_html(both.first, "x"), overview_html(both.second, "x"));
    for (const Overview* kept : {&both.first, &both.second}) {
        const Overview& o = *kept;
        // Eight records of five boards leave three retests, one each for B, C and E. C's second
        // record timed out as well and E's retest ran without GPS, so of the three only B ends as
        // passed.
        EXPECT_EQ(o.records, 8u);
        EXPECT_EQ(o.overall.boards, 5u);
        EXPECT_EQ(o.overall.first_pass, 2u); // A, D
        EXPECT_EQ(o.overall.final_pass, 3u); // A, B, D
        EXPECT_EQ(o.retests, 3u);
        EXPECT_EQ(o.boards_retested, 3u);
        ASSERT_EQ(o.tests.size(), 2u);
        EXPECT_EQ(o.tests[0].name, "GPS");
        // D skipped GPS, which leaves four boards; A and B passed it at first and at last, while C
        // and E never did. BATTERY counts all five: A, C and D pass it at first, B and E on
        // retest.
        EXPECT_EQ(o.tests[0].yield.boards, 4u);
        EXPECT_EQ(o.tests[0].yield.first_pass, 2u);
        EXPECT_EQ(o.tests[0].yield.final_pass, 2u);
        EXPECT_EQ(o.tests[1].yield.first_pass, 3u);
        EXPECT_EQ(o.tests[1].yield.final_pass, 5u);
        // Most frequent first; a tie goes by test name.
        ASSERT_EQ(o.reasons.size(), 2u);
        // "GPS broke" comes from E once and from C twice, "BATTERY broke" from B and E once each.
        EXPECT_EQ(o.reasons[0].test, "GPS");
        EXPECT_EQ(o.reasons[0].count, 3u);
        EXPECT_EQ(o.reasons[1].test, "BATTERY");
        // Each station sees its own boards: rework saw B and E pass at once.
        ASSERT_EQ(o.stations.size(), 3u);
        EXPECT_EQ(o.stations[0].name, "rework");
        EXPECT_EQ(o.stations[0].yield.first_pass, 2u);
        EXPECT_EQ(o.stations[1].name, "s1");
        EXPECT_EQ(o.stations[1].yield.first_pass, 1u);
        ASSERT_EQ(o.days.size(), 2u);
        EXPECT_EQ(o.days[1].name, "2026-12-15");
        ASSERT_EQ(o.failed_boards.size(), 2u);
        EXPECT_EQ(o.failed_boards[0].board, "C");
        ASSERT_EQ(o.failed_boards[0].history.size(), 2u); // both of its records
        EXPECT_EQ(o.failed_boards[0].history[1].start, "2026-12-14T08:40:00Z");
        EXPECT_EQ(o.failed_boards[0].history[1].failures.at(0).second, "GPS broke");
        // E's last record ran BATTERY alone and passed, so its history ends without failures while
        // GPS, last seen failing, keeps the board on the list.
        EXPECT_EQ(o.failed_boards[1].board, "E");
        EXPECT_TRUE(o.failed_boards[1].history.back().failures.empty());
        ASSERT_EQ(o.failed_boards[1].failing.size(), 1u);
        EXPECT_EQ(o.failed_boards[1].failing[0].first, "GPS");
    }
    EXPECT_EQ(percent(2, 3), "66.7%");
    // No boards give a dash, not a division by zero.
    EXPECT_EQ(percent(0, 0), "-");
}

TEST(Page, ATestsTextCannotMakeMarkup) {
    Overview o;
    o.reasons.push_back({"GPS", "<script>alert(1)</script> & \"x\"", 1});
    const std::string page = overview_html(o, "all records");
    // The absence of the tag alone would also hold for a page that dropped the reason, so its
    // escaped form is looked for too.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;"),
              std::string::npos);
}

// A whole version 2 record as JSON, with one battery reading inside its limits. The start carries
// a fraction of a second, which the filter checks of the test below depend on.
std::string record_text(const std::string& id) {
    return R"({"version": 2, "id": ")" + id +
           R"(", "dut": "SN1", "station": "s1", "start": "2026-12-14T08:00:00.250Z",
  "end": "2026-12-14T08:00:09Z", "boardtest": "/usr/bin/boardtest", "boardtest_version": "1.0",
  "boardrun_version": "1.0", "passed": 1, "failed": 0, "skipped": 0,
  "tests": [{"number": 1, "name": "BATTERY", "verdict": "pass", "reason": "", "status": 0,
             "attempts": 1, "duration": 0.1, "lines": [], "values": {"battery_mv": 3912},
             "measurements": [{"name": "battery", "value": 3912, "unit": "mV",
                               "limits": {"min": 3300, "max": 4250}, "met": true}]}]})";
}

TEST(Store, KeepsARecordOnceAndMigratesAnOlderSchema) {
    TempDb temp;
    const std::string text = record_text("0b7e4c8a-6f2d-4c1e-9a57-3d2f1e0c9b8a");
    Record record;
    std::string error;
    ASSERT_TRUE(parse_record(text, 0, record, error)) << error;
    {
        auto db = open_database(temp.path, true, 1);
        db->begin_write();
        std::vector<Document> twice = {{record, text}, {record, text}};
        // The same record twice in one batch counts once, and a later batch in the same
        // transaction adds nothing.
        EXPECT_EQ(add_records(*db, twice), 1u);
        std::vector<Document> again = {{record, text}};
        EXPECT_EQ(add_records(*db, again), 0u);
        db->commit();
        // Back to the first version of the schema, as an older boardreport left it.
        db->exec("DROP INDEX records_first; DROP TABLE first_readings; DROP TABLE first_hours; "
                 "ALTER TABLE records DROP COLUMN is_first; "
                 "DROP INDEX records_board; DROP INDEX records_start; DROP INDEX "
                 "measurements_name; DROP INDEX records_station; DROP TABLE yields; DROP TABLE "
                 "reasons; DROP TABLE board_tests; DROP TABLE board_groups; DROP TABLE boards; "
                 "ALTER TABLE records DROP COLUMN failing; ALTER TABLE records DROP COLUMN "
                 "again; UPDATE boardreport_schema SET version = 1");
    }
    auto db = open_database(temp.path, false, 1);
    // query() gives values back as text, hence the quoted numbers here and "3912.0" for a reading
    // further down.
    EXPECT_EQ(db->query("SELECT version FROM boardreport_schema", {}),
              std::vector<Row>{Row{std::string("4")}});
    // The four are records_first, records_board, records_start and records_station, all dropped
    // above, so finding them shows that the migration made them again.
    EXPECT_EQ(db->query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                        "'records_%'",
                        {}),
              std::vector<Row>{Row{std::string("4")}});
    const std::vector<Record> kept = load_records(*db, Filter{});
    ASSERT_EQ(kept.size(), 1u);
    // --since holds the record's own second, and not the next.
    Filter since;
    // The record starts at 08:00:00.250. As plain text that sorts before "08:00:00Z", because a
    // point sorts before Z, yet a bound of the same second has to keep it; 08:00:01 leaves it out.
    since.since = "2026-12-14T08:00:00Z";
    EXPECT_EQ(load_records(*db, since).size(), 1u);
    since.since = "2026-12-14T08:00:01Z";
    EXPECT_EQ(load_records(*db, since).size(), 0u);
    // The migration made the summaries of what was kept.
    EXPECT_EQ(make_overview(*db, Filter{}).overall.boards, 1u);
    const Glance glance = load_glance(*db, Filter{});
    ASSERT_EQ(glance.distributions.size(), 1u);
    EXPECT_EQ(glance.distributions[0].boards, 1u);
    ASSERT_EQ(glance.by_hour.size(), 1u);
    EXPECT_EQ(glance.by_hour[0].when, "2026-12-14T08");
    ASSERT_EQ(kept[0].tests.size(), 1u);
    ASSERT_EQ(kept[0].tests[0].measurements.size(), 1u);
    EXPECT_EQ(kept[0].tests[0].measurements[0].limits.max, 4250);
    EXPECT_EQ(db->query("SELECT name, value, unit, min, max, met FROM measurements", {}),
              (std::vector<Row>{Row{std::string("battery"), std::string("3912.0"),
                                    std::string("mV"), std::string("3300.0"),
                                    std::string("4250.0"), std::string("1")}}));
}

} // namespace
