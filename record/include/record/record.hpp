// The factory record that boardrun writes on the board and boardreport reads on the host
// (schema/boardrun-record.schema.json): the record, its tests, their lines and measurements with
// their limits, the board's identity rule, which verdicts are failures. Nothing beyond the C++
// library: the board's static build and the host programs include it alike. Its JSON is in
// <record/json.hpp>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record {

// The version of the record boardrun writes, the newest boardreport reads. Version 3 writes no
// "met" for a reading without limits (version 2 wrote it true).
constexpr int newest_version = 3;

// What a reading was judged against: min and max hold the value itself, above and below
// exclude it, expect is the one good text. None at all: a reading that is only read.
struct Limits {
    std::optional<double> min, max, above, below;
    std::optional<std::string> expect;
    bool empty() const { return !min && !max && !above && !below && !expect; }
};

struct Measurement {
    std::string name;
    std::optional<double> value; // a number,
    std::string text;            // or a text (the operator's answer)
    std::string unit;
    Limits limits;
    bool met = true; // within its limits; a reading without limits is only read (it misses none)
    std::optional<long> prn, sample; // the satellite or the touch sample it belongs to
};

// A line of a test's output as the record keeps it.
struct Line {
    double time = 0;  // seconds from the test's start
    bool err = false; // standard error's
    std::string text;
    bool cut = false; // longer than boardrun's bound for a line
};

// What a writer left out of one stream between the first and the last part it kept.
struct LeftOut {
    unsigned long long bytes = 0, lines = 0;
};

// A failing verdict: the test failed, ran out of time or could not be run.
constexpr bool failed_verdict(std::string_view verdict);

// One test of a record, as it is read back.
struct TestResult {
    int number = 0;
    std::string name, verdict, reason;
    std::optional<int> status;
    int attempts = 0;
    double duration = 0;
    std::vector<Line> lines; // as boardrun kept them
    LeftOut left_out[2];     // of standard output and standard error, between the parts kept
    bool output_held = false; // its output stayed open after it ended
    std::vector<std::pair<std::string, long long>> values; // the rule's values, as version 1 had
    std::vector<Measurement> measurements;
    bool failed() const { return failed_verdict(verdict); }
    unsigned long long left_out_lines() const { return left_out[0].lines + left_out[1].lines; }
};

// A record, as it is read back.
struct Record {
    int version = 0;
    std::string id;
    std::string dut; // empty: no identity given
    std::string station;
    std::string start, end; // UTC, ISO 8601 (2026-12-14T16:03:51Z)
    std::string boardtest, boardtest_version, boardrun_version;
    std::vector<TestResult> tests;
    int passed = 0, failed = 0, skipped = 0;
    // The board the record counts for: its dut, or the record itself when it names none.
    std::string board() const { return dut.empty() ? "record " + id : dut; }
    bool passed_all() const { return failed == 0; }
};

// A board's identity (its serial number): 1 to 128 printable ASCII characters, no blank, so
// that a shell, a file name part and every database take it as one word.
constexpr bool valid_identity(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (const char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// A verdict that counts as a failure: the test failed, ran out of time or could not be run.
constexpr bool failed_verdict(std::string_view verdict) {
    return verdict == "fail" || verdict == "timeout" || verdict == "error";
}

} // namespace record
