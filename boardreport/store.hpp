// Where boardreport keeps records: an SQLite file or a PostgreSQL database, with one schema that
// the program creates and migrates itself.
#pragma once

#include "record.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace report {

// A database's fault, as one line.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Value = std::optional<std::string>; // SQL NULL when empty
using Row = std::vector<Value>;

// One connection. SQL is written with `?` for each parameter, for both kinds.
class Database {
  public:
    virtual ~Database() = default;
    virtual void exec(const std::string& sql) = 0;
    // Returns the rows changed.
    virtual long run(const std::string& sql, const std::vector<Value>& params) = 0;
    virtual std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) = 0;
    // A write transaction; the first one of a fresh database also holds off other writers.
    virtual void begin_write() = 0;
    virtual void commit() { exec("COMMIT"); }
    virtual void rollback() = 0;
    virtual bool postgres() const = 0;
};

// Opens DB: a `postgresql://` (or `postgres://`) URL, else an SQLite file, which only `create`
// makes. `wait` is how long to wait for a lock (seconds). Creates or migrates the schema.
std::unique_ptr<Database> open_database(const std::string& db, bool create, double wait);

// The schema's version this program writes.
constexpr int schema_version = 2;

// A record with its text as given.
struct Document {
    Record record;
    std::string text;
};

// Keeps the records in the open write transaction, each once: one whose id is already kept (or
// comes earlier in `records`) is left out. Returns how many were new. Sorts `records` by id, so
// that transactions adding the same records at once take their locks in one order.
size_t add_records(Database& db, std::vector<Document>& records);

// What the overview needs of the records that pass the filters (empty: any).
struct Filter {
    std::string dut, station;
    std::optional<std::string> since; // UTC, ISO 8601
};

struct TestRow {
    int number = 0;
    std::string name, verdict, reason;
    int attempts = 0;
    bool failed() const { return verdict == "fail" || verdict == "timeout" || verdict == "error"; }
};

struct RecordRow {
    std::string id, board, dut, station, start, end;
    std::vector<TestRow> tests;
};

// " WHERE ..." on the records (as `r`) for the filter, with its parameters; empty for none.
std::string filter_where(const Filter& filter, std::vector<Value>& params);

std::vector<RecordRow> load_rows(Database& db, const Filter& filter);

// The records themselves (parsed from their kept text), oldest first.
std::vector<Record> load_records(Database& db, const Filter& filter);

} // namespace report
