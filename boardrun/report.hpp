// What boardrun reports: KTAP version 1 on standard output and the JSON record.
#pragma once

#include "verdict.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace run {

// What was left out of one stream between the first and the last part kept.
struct LeftOut {
    uint64_t bytes = 0;
    uint64_t lines = 0;
};

// The outcome of one plan entry.
struct Record {
    const PlanEntry* entry = nullptr;
    Verdict verdict = Verdict::error;
    std::string reason;
    std::optional<int> status; // the last attempt's exit status; none when it did not exit
    int attempts = 0;
    double duration = 0;            // seconds, the last attempt
    std::vector<Line> lines;        // the last attempt's, as kept
    LeftOut left_out[2];            // of standard output and standard error, the last attempt
    bool output_held = false;       // its output stayed open after it ended
    std::vector<std::string> notes; // earlier attempts, as diagnostics before the lines
    std::string answer;             // the operator's answer, as a diagnostic after them
    Values values;
};

// The line that stands where a stream's middle part was left out.
Line left_out_line(Stream stream, double time, const LeftOut& left_out);

std::string ktap_header(size_t count);
// The test's diagnostics (notes, then its lines) and its result line.
std::string ktap_result(size_t number, const Record& record);
// kselftest's closing line: "# Totals: pass:N fail:N xfail:0 xpass:0 skip:N error:N".
std::string ktap_totals(const std::vector<Record>& records);
// Text fit for a KTAP line: valid UTF-8 without control characters (a tab becomes a blank;
// other controls, DEL, C1 controls and bytes that are not UTF-8 become '?'), without the
// carriage returns at its end.
std::string clean(std::string_view text);

// The whole record as JSON text (tests in plan order).
std::string json_report(const std::string& boardtest, const std::vector<Record>& records);

// Counts as the report gives them: failed counts fail, timeout and error.
struct Totals {
    size_t passed = 0, failed = 0, skipped = 0, errors = 0;
};
Totals totals(const std::vector<Record>& records);

} // namespace run
