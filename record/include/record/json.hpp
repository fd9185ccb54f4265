// The record as JSON (schema/boardrun-record.schema.json): written by boardrun on the board, read
// back by boardreport and boardstation on the host. Versions 2 and 3 are read field by field
// against the schema's rules, version 1 as it was written.
#pragma once

#include <record/record.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace record {

// Keys stay in the order they are written in.
using Json = nlohmann::ordered_json;

// --- Writing -------------------------------------------------------------------------------------
// The parts a writer puts together; one that keeps within a bound (boardrun) writes the head,
// then each test with its lines added one by one, then the tail.

// The record's head: version, id, dut (null when none), station, start, boardtest and the
// versions. Its tests follow under "tests".
Json head_json(const Record& record);
// The record's tail: its end and the counts.
Json tail_json(const Record& record);
// One test's entry: its lines an empty array, to be filled in by the writer; `settings` are the
// plan's for it (its time limit, retries and the rule's settings).
Json test_json(const TestResult& test, Json settings);
Json line_json(const Line& line);
// What a test measured: a reading with limits says whether it met them, one without is only read
// (it has no "met").
Json measurements_json(const std::vector<Measurement>& measurements);

// --- Reading -------------------------------------------------------------------------------------

// The most values (numbers, texts, keys, objects, arrays) a record may hold: what it takes in
// memory once read stays bounded (some 300 MB), whatever its size in bytes. boardrun's record of
// a plan of 120 tests, each at its bound of kept lines, holds under two million.
constexpr size_t most_record_values = 2000000;

// Reads one record from its text. A version 1 record has no id, board, station or times: its id
// is made from its text (the same file twice is one record) and its end time is `mtime`
// (seconds since the epoch, the file's), its start that less its tests' durations.
// On a fault returns false with the first reason in `error`.
bool parse_record(const std::string& text, long long mtime, Record& record, std::string& error);

// Seconds since the epoch as ISO 8601 UTC, and back (false when not of that form; a bare date
// YYYY-MM-DD is its midnight).
std::string utc_text(long long seconds);
bool parse_utc(const std::string& text, long long& seconds);

} // namespace record
