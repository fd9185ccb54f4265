// What boardrun reports: KTAP version 1 on standard output and the JSON record.
#pragma once

#include "verdict.hpp"

#include <record/record.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace run {

// What was left out of one stream between the first and the last part kept.
using LeftOut = record::LeftOut;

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
    std::vector<Measurement> measurements; // as the check declared them, the last attempt
};

// The line that stands where a stream's middle part was left out.
Line left_out_line(Stream stream, double time, const LeftOut& left_out);

// What is kept of a stream: its first and its last part, each at most `part_bytes` of text and
// `part_lines` lines; a line is cut at `line` bytes.
struct KeepBounds {
    size_t part_bytes = 64 * 1024;
    size_t part_lines = 1000;
    size_t line = 4096;
};

// One test's output as it arrives: both streams cut into lines, every line handed on as it
// passes (to be judged), and of each stream only the first and the last part kept, whatever
// the test writes and however it writes it (a flood, a line without end, a byte at a time).
class Keeper {
  public:
    using Each = std::function<void(Stream, std::string_view text, bool cut)>;
    explicit Keeper(const KeepBounds& bounds = {}) : bounds_(bounds) {}

    void feed(Stream stream, std::string_view bytes, double time, const Each& each);
    // The streams' end: a last line without a newline comes out.
    void finish(const Each& each);

    // Both streams' kept lines in the order they were complete (standard error's first when
    // they were complete at one time), with a mark where a stream's middle part was left out;
    // `left_out` gets what lies there.
    std::vector<Line> lines(LeftOut (&left_out)[2]) const;
    // The memory the kept lines hold, about.
    size_t held() const;

  private:
    struct Kept {
        std::string part; // the line coming, up to the bound
        uint64_t bytes = 0;
        bool cut = false, pending = false;
        double time = 0;
        std::vector<Line> head;
        std::deque<Line> tail;
        size_t head_bytes = 0, tail_bytes = 0;
        bool head_closed = false, gap = false;
        LeftOut left_out;
    };
    void end_line(Stream stream, const Each& each);
    KeepBounds bounds_;
    Kept kept_[2];
};

std::string ktap_header(size_t count);
// The test's diagnostics (notes, then its lines) and its result line.
std::string ktap_result(size_t number, const Record& record);
// kselftest's closing line: "# Totals: pass:N fail:N xfail:0 xpass:0 skip:N error:N".
std::string ktap_totals(const std::vector<Record>& records);
// Text fit for a KTAP line and a terminal: valid UTF-8 without control characters (a tab
// becomes a blank; other controls, DEL, C1 controls, the line and paragraph separators, the
// marks and embeddings that reorder text, noncharacters and bytes that are not UTF-8 become
// '?'), without the carriage returns at its end.
std::string clean(std::string_view text);

// The run as a whole: the record's head (a random id, the board, the station, which is the host
// name unless given, the UTC start and end, the versions). The tests and the counts are written
// apart, test by test.
using RunInfo = record::Record;

// A version 4 UUID from the kernel's random source (the record's id); empty if it gave nothing.
std::string random_uuid();
// The wall clock as 2026-12-14T16:03:51.250Z.
std::string utc_now();

// The measurements of one test's last attempt as the record has them: its check's, then the
// operator's answer.
std::vector<Measurement> measurements(const Record& record);

// Counts as the report gives them: failed counts fail, timeout and error.
struct Totals {
    size_t passed = 0, failed = 0, skipped = 0, errors = 0;
};
Totals totals(const std::vector<Record>& records);

// The most a record takes, whatever the plan and its tests print: boardreport reads records up
// to 64 MiB. Each test's entry gets an equal share (a plan holds at most max_plan_tests).
constexpr size_t record_budget = 32 * 1024 * 1024;

// The record (JSON, <record/json.hpp>), written test by test: its head up to the tests' array, each
// test's entry (after the first, `json_test` starts with the comma), and its tail with the end
// time and the counts.
std::string json_head(const RunInfo& run, const std::string& boardtest);
// At most about `budget` bytes: lines that do not fit are left out from the middle and counted
// in `left_out`, and past those a GPS or touch test's items.
std::string json_test(size_t number, const Record& record, size_t budget, bool first);
std::string json_tail(const RunInfo& run, const Totals& totals);

// The whole record as JSON text (tests in plan order), each test with its share of the budget.
std::string json_report(const RunInfo& run, const std::string& boardtest,
                        const std::vector<Record>& records);

} // namespace run
