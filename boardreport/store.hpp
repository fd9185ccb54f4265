// Where boardreport keeps records: an SQLite file or a PostgreSQL database, with one schema that
// the program creates and migrates itself.
#pragma once

#include "database.hpp"
#include "record.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace report {

// Opens DB (see connect_database) and creates or migrates the schema.
std::unique_ptr<Database> open_database(const std::string& db, bool create, double wait);

// The verdicts that are failures (record::failed_verdict), as an SQL list.
constexpr const char* failed_verdicts = "('fail', 'timeout', 'error')";

// The schema's version this program writes.
constexpr int schema_version = 4;

// A record with its text as given.
struct Document {
    Record record;
    std::string text;
};

// Keeps the records in the open write transaction, each once: one whose id is already kept (or
// comes earlier in `records`) is left out, and brings the overview's summaries up to date.
// Returns how many were new. Sorts `records` by id, so
// that transactions adding the same records at once take their locks in one order.
size_t add_records(Database& db, std::vector<Document>& records);

// The records a report shows (empty: any).
struct Filter {
    std::string dut, station;
    std::optional<std::string> since; // UTC, ISO 8601
    bool empty() const { return dut.empty() && station.empty() && !since; }
};

// The filter as a condition on `records r` ("1 = 1" for none), with its parameters.
std::string filter_condition(const Filter& filter, std::vector<Value>& params);

// What one group of boards adds up to: kind "all" (every board; name empty), "test" (name: the
// test, number: its number in the plans), "station" or "day" (name: the station, the UTC day).
struct Tally {
    std::string kind, name;
    long long number = 0, boards = 0, records = 0, first_pass = 0, final_pass = 0;
    long long retested = 0; // boards with more than one record
    long long again = 0;    // tests boardrun ran again within a record
};

// Makes the per-board summaries (tables board_tests, board_groups and boards, their names
// starting with `prefix`) of the records that `scope`, a condition on `records r`, picks. A
// board's final verdict is each test's latest verdict where it ran: a last record that ran
// only some tests (a retest of the one that failed) passes the board only if every other test
// passed where it last ran.
void build_summaries(Database& db, const std::string& prefix, const std::string& scope,
                     const std::vector<Value>& params);

// The same summaries as temporary tables named t_board_tests, t_board_groups and t_boards.
void build_temporary_summaries(Database& db, const std::string& scope,
                               const std::vector<Value>& params);

// The sums of the summaries (tables named with `prefix`) of the boards that `boards`, a
// condition on `b.board`, picks.
std::vector<Tally> summary_tallies(Database& db, const std::string& prefix,
                                   const std::string& boards);

// " WHERE ..." on the records (as `r`) for the filter, with its parameters.
std::string filter_where(const Filter& filter, std::vector<Value>& params);

// The records themselves (parsed from their kept text), oldest first.
std::vector<Record> load_records(Database& db, const Filter& filter);

} // namespace report
