// SQLite and PostgreSQL behind one connection: statements with parameters, write
// transactions, every wait within its bound, and the two dialects' few differences.
#pragma once

#include <cstddef>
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
    // The database as messages name it: the file, or the connection without its password.
    virtual std::string shown() const = 0;
};

// Connects to DB: a `postgresql://` (or `postgres://`) URL or a key=value connection, else an
// SQLite file, which only `create` makes. `wait` is how long to wait for a lock (seconds).
std::unique_ptr<Database> connect_database(const std::string& db, bool create, double wait);

// The SQL for this kind of database: `$C` becomes PostgreSQL's byte-wise collation (SQLite
// compares bytes already), so that both order texts alike.
std::string dialect(const Database& db, const std::string& sql);

// A number as a parameter: every digit it has; empty stays NULL.
std::string number_text(double v);
Value optional_number(const std::optional<double>& v);

// Adds rows of `columns` values each, in statements of at most 200 rows ending in `tail`;
// returns the rows the statements returned.
std::vector<Row> insert_rows(Database& db, const std::string& head, size_t columns,
                             const std::vector<Value>& values, const std::string& tail = "");

// A column's value as a number (0 for NULL), a whole count, or a number that may be NULL.
double real(const Value& v);
size_t whole(const Value& v);
std::optional<double> maybe(const Value& v);

} // namespace report
