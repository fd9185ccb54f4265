// boardrun's JSON record as boardreport reads it: version 2 checked field by field against the
// schema's rules (schema/boardrun-record.schema.json), version 1 read as it was written.
#pragma once

#include <record/record.hpp>

#include <optional>
#include <string>
#include <vector>

namespace report {

constexpr int newest_record_version = 2;

// The most values (numbers, texts, keys, objects, arrays) a record may hold: what it takes in
// memory once read stays bounded (some 300 MB), whatever its size in bytes. boardrun's record of
// a plan of 120 tests, each at its bound of kept lines, holds under two million.
constexpr size_t most_record_values = 2000000;

using record::Limits;
using record::Measurement;

struct Line {
    double time = 0;
    bool err = false;
    std::string text;
};

struct TestResult {
    int number = 0;
    std::string name, verdict, reason;
    std::optional<int> status;
    int attempts = 0;
    double duration = 0;
    std::vector<Line> lines;                  // as boardrun kept them
    unsigned long long left_out_lines = 0;    // between the parts kept, both streams
    std::vector<Measurement> measurements;
    bool failed() const { return record::failed_verdict(verdict); }
};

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

// Reads one record from its text. A version 1 record has no id, board, station or times: its id
// is made from its text (the same file twice is one record) and its end time is `mtime`
// (seconds since the epoch, the file's), its start that less its tests' durations.
// On a fault returns false with the first reason in `error`.
bool parse_record(const std::string& text, long long mtime, Record& record, std::string& error);

// Seconds since the epoch as ISO 8601 UTC, and back (false when not of that form; a bare date
// YYYY-MM-DD is its midnight).
std::string utc_text(long long seconds);
bool parse_utc(const std::string& text, long long& seconds);

} // namespace report
