// boardrun's JSON record as boardreport reads it: version 2 checked field by field against the
// schema's rules (schema/boardrun-record.schema.json), version 1 read as it was written.
#pragma once

#include <record/record.hpp>

#include <optional>
#include <string>
#include <vector>

namespace report {

constexpr int newest_record_version = record::newest_version;

// The most values (numbers, texts, keys, objects, arrays) a record may hold: what it takes in
// memory once read stays bounded (some 300 MB), whatever its size in bytes. boardrun's record of
// a plan of 120 tests, each at its bound of kept lines, holds under two million.
constexpr size_t most_record_values = 2000000;

using record::Limits;
using record::Measurement;

using record::Line;
using record::Record;
using record::TestResult;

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
