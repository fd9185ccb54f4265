// What boardrun reports: KTAP version 1 on standard output and the JSON record.
#pragma once

#include "verdict.hpp"

#include <optional>
#include <string>
#include <vector>

namespace run {

// The outcome of one plan entry.
struct Record {
    const PlanEntry* entry = nullptr;
    Verdict verdict = Verdict::error;
    std::string reason;
    std::optional<int> status; // the last attempt's exit status; none when it did not exit
    int attempts = 0;
    double duration = 0;            // seconds, the last attempt
    std::vector<Line> lines;        // the last attempt's
    std::vector<std::string> notes; // earlier attempts, as diagnostics before the lines
    std::string answer;             // the operator's answer, as a diagnostic after them
    Values values;
};

std::string ktap_header(size_t count);
// The test's diagnostics (notes, then its lines) and its result line.
std::string ktap_result(size_t number, const Record& record);

struct RunInfo;

// The whole record as JSON text, version 2 (tests in plan order).
std::string json_report(const RunInfo& run, const std::string& boardtest,
                        const std::vector<Record>& records);

// Counts as the report gives them: failed counts fail, timeout and error.
struct Totals {
    size_t passed = 0, failed = 0, skipped = 0;
};
Totals totals(const std::vector<Record>& records);

} // namespace run
