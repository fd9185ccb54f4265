#include "store.hpp"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace report {

namespace {

// A message as one line: its first line, without the library's trailing newline.
std::string one_line(const char* message) {
    std::string text = message ? message : "unknown error";
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        text.erase(nl);
    }
    return text;
}

// --- SQLite -----------------------------------------------------------------------------------

class Sqlite final : public Database {
  public:
    Sqlite(const std::string& path, bool create, double wait) : path_(path) {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                          SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw DbError("cannot open " + path + ": " + why);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, static_cast<int>(wait * 1000));
        if (create) {
            // Several adders at once: readers never wait for the writer, writers wait their turn.
            try {
                query("PRAGMA journal_mode=WAL", {});
                exec("PRAGMA synchronous=NORMAL");
                exec("PRAGMA cache_size=-65536");
                exec("PRAGMA temp_store=MEMORY");
            } catch (const DbError&) {
                // SQLite says "unable to open database file" for a file it cannot write.
                std::string why = sqlite3_errmsg(db_);
                if (::access(path.c_str(), W_OK) != 0) {
                    why += std::string(" (") + std::strerror(errno) + ")";
                }
                close();
                throw DbError("cannot open " + path + ": " + why);
            }
        }
    }
    ~Sqlite() override { close(); }

    void exec(const std::string& sql) override {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string why = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw DbError(path_ + ": " + why);
        }
    }

    long run(const std::string& sql, const std::vector<Value>& params) override {
        sqlite3_stmt* s = bound(sql, params);
        step_all(s, nullptr);
        return sqlite3_changes(db_);
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        std::vector<Row> rows;
        step_all(bound(sql, params), &rows);
        return rows;
    }

    void begin_write() override { exec("BEGIN IMMEDIATE"); }
    void rollback() override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    bool postgres() const override { return false; }

  private:
    void close() {
        for (auto& [sql, statement] : statements_) {
            sqlite3_finalize(statement);
        }
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
    }

    sqlite3_stmt* bound(const std::string& sql, const std::vector<Value>& params) {
        sqlite3_stmt*& s = statements_[sql];
        if (!s && sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            throw DbError(path_ + ": " + sqlite3_errmsg(db_));
        }
        sqlite3_reset(s);
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            if (params[i]) {
                sqlite3_bind_text(s, at, params[i]->data(), static_cast<int>(params[i]->size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(s, at);
            }
        }
        return s;
    }

    void step_all(sqlite3_stmt* s, std::vector<Row>* rows) {
        int rc = 0;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (!rows) {
                continue;
            }
            Row row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                row.push_back(text ? Value(std::string(text, sqlite3_column_bytes(s, c)))
                                   : Value());
            }
            rows->push_back(std::move(row));
        }
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) {
            throw DbError(path_ + ": " + sqlite3_errmsg(db_));
        }
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// --- PostgreSQL --------------------------------------------------------------------------------

// The URL without its password, for messages.
std::string shown_url(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t at = url.find('@');
    if (scheme == std::string::npos || at == std::string::npos) {
        return url;
    }
    const size_t colon = url.find(':', scheme + 3);
    return colon < at ? url.substr(0, colon) + url.substr(at) : url;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class Postgres final : public Database {
  public:
    explicit Postgres(const std::string& url) : url_(shown_url(url)) {
        conn_ = PQconnectdb(url.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string why = one_line(conn_ ? PQerrorMessage(conn_) : "out of memory");
            PQfinish(conn_);
            conn_ = nullptr;
            throw DbError("cannot connect to " + url_ + ": " + why);
        }
        exec("SET client_min_messages = warning");
    }
    ~Postgres() override { PQfinish(conn_); }

    void exec(const std::string& sql) override { check(PQexec(conn_, sql.c_str())); }

    long run(const std::string& sql, const std::vector<Value>& params) override {
        Result r = execute(sql, params);
        return std::atol(PQcmdTuples(r.get()));
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        Result r = execute(sql, params);
        std::vector<Row> rows;
        const int n = PQntuples(r.get());
        const int columns = PQnfields(r.get());
        rows.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Row row;
            for (int c = 0; c < columns; ++c) {
                row.push_back(PQgetisnull(r.get(), i, c)
                                  ? Value()
                                  : Value(std::string(PQgetvalue(r.get(), i, c),
                                                      PQgetlength(r.get(), i, c))));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void begin_write() override {
        exec("BEGIN");
        // The schema's creation and migration go one adder at a time.
        exec("SELECT pg_advisory_xact_lock(7142)");
    }
    void rollback() override { PQclear(PQexec(conn_, "ROLLBACK")); }
    bool postgres() const override { return true; }

  private:
    Result execute(const std::string& sql, const std::vector<Value>& params) {
        // `?` becomes $1, $2, ...
        std::string text;
        int n = 0;
        for (char c : sql) {
            if (c == '?') {
                text += "$" + std::to_string(++n);
            } else {
                text += c;
            }
        }
        std::vector<const char*> values;
        for (const Value& v : params) {
            values.push_back(v ? v->c_str() : nullptr);
        }
        return check(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0));
    }

    Result check(PGresult* raw) {
        Result r(raw);
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* message = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY)
                                    : nullptr;
            throw DbError(url_ + ": " + one_line(message ? message : PQerrorMessage(conn_)));
        }
        return r;
    }

    std::string url_;
    PGconn* conn_ = nullptr;
};

// --- The schema ----------------------------------------------------------------------------------

// Each step takes the schema from the version before it to its own; both kinds read the same SQL.
constexpr const char* migrations[schema_version] = {
    // 1: the records, their tests and the tests' measurements.
    "CREATE TABLE records ("
    " id TEXT PRIMARY KEY, version INTEGER NOT NULL, dut TEXT, board TEXT NOT NULL,"
    " station TEXT NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT NULL,"
    " boardtest TEXT NOT NULL, boardtest_version TEXT NOT NULL, boardrun_version TEXT NOT NULL,"
    " passed INTEGER NOT NULL, failed INTEGER NOT NULL, skipped INTEGER NOT NULL,"
    " added TEXT NOT NULL, document TEXT NOT NULL);"
    "CREATE TABLE tests ("
    " record_id TEXT NOT NULL REFERENCES records(id), number INTEGER NOT NULL, name TEXT NOT NULL,"
    " verdict TEXT NOT NULL, reason TEXT NOT NULL, status INTEGER, attempts INTEGER NOT NULL,"
    " duration DOUBLE PRECISION NOT NULL, PRIMARY KEY (record_id, number));"
    "CREATE TABLE measurements ("
    " record_id TEXT NOT NULL, test_number INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " name TEXT NOT NULL, value DOUBLE PRECISION, text TEXT, unit TEXT NOT NULL,"
    " min DOUBLE PRECISION, max DOUBLE PRECISION, above DOUBLE PRECISION,"
    " below DOUBLE PRECISION, expect TEXT, met INTEGER NOT NULL, prn INTEGER, sample INTEGER,"
    " PRIMARY KEY (record_id, test_number, seq),"
    " FOREIGN KEY (record_id, test_number) REFERENCES tests(record_id, number))",
    // 2: what the report and a person's queries look up.
    "CREATE INDEX records_board ON records (board, start_time);"
    "CREATE INDEX records_start ON records (start_time);"
    "CREATE INDEX measurements_name ON measurements (name, value)",
};

// The schema's version as kept, 0 for a database without one.
int kept_version(Database& db, const std::string& name) {
    const std::vector<Row> has = db.query(
        db.postgres() ? "SELECT count(*) FROM pg_tables WHERE tablename = 'boardreport_schema'"
                        " AND schemaname = current_schema()"
                      : "SELECT count(*) FROM sqlite_master WHERE name = 'boardreport_schema'",
        {});
    if (has.empty() || has[0][0].value_or("0") == "0") {
        return 0;
    }
    const std::vector<Row> rows = db.query("SELECT version FROM boardreport_schema", {});
    const int version = rows.empty() || !rows[0][0] ? 0 : std::atoi(rows[0][0]->c_str());
    if (version > schema_version) {
        throw DbError(name + ": its schema (version " + std::to_string(version) +
                      ") is newer than this boardreport's (" + std::to_string(schema_version) +
                      ")");
    }
    return version;
}

void migrate(Database& db, const std::string& name) {
    // A current database is only read: a report may come from a read-only copy.
    if (kept_version(db, name) == schema_version) {
        return;
    }
    db.begin_write();
    try {
        db.exec("CREATE TABLE IF NOT EXISTS boardreport_schema (version INTEGER NOT NULL)");
        const std::vector<Row> rows = db.query("SELECT version FROM boardreport_schema", {});
        int version = kept_version(db, name);
        if (version == schema_version) {
            db.rollback();
            return;
        }
        for (; version < schema_version; ++version) {
            // SQLite takes several statements at once; so does PostgreSQL without parameters.
            db.exec(migrations[version]);
        }
        if (rows.empty()) {
            db.run("INSERT INTO boardreport_schema (version) VALUES (?)",
                   {std::to_string(schema_version)});
        } else {
            db.run("UPDATE boardreport_schema SET version = ?", {std::to_string(schema_version)});
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

Value optional_number(const std::optional<double>& v) {
    return v ? Value(number_text(*v)) : Value();
}

Value optional_integer(const std::optional<long>& v) {
    return v ? Value(std::to_string(*v)) : Value();
}

// Adds rows of `columns` values each, in statements of at most 200 rows ending in `tail`;
// returns the rows the statements returned.
std::vector<Row> insert_rows(Database& db, const std::string& head, size_t columns,
                             const std::vector<Value>& values, const std::string& tail = "") {
    constexpr size_t per_statement = 200;
    const size_t rows = values.size() / columns;
    std::string row = "(";
    for (size_t c = 0; c < columns; ++c) {
        row += c ? ",?" : "?";
    }
    row += ")";
    std::vector<Row> out;
    for (size_t first = 0; first < rows; first += per_statement) {
        const size_t count = std::min(per_statement, rows - first);
        std::string sql = head + " VALUES ";
        for (size_t i = 0; i < count; ++i) {
            sql += (i ? "," : "") + row;
        }
        for (Row& r : db.query(sql + tail, std::vector<Value>(
                                               values.begin() + static_cast<long>(first * columns),
                                               values.begin() + static_cast<long>((first + count) * columns)))) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// " WHERE ..." for the filter, with its parameters.
std::string where(const Filter& filter, std::vector<Value>& params) {
    std::string sql;
    auto add = [&](const char* condition, const std::string& value) {
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += condition;
        params.emplace_back(value);
    };
    if (!filter.dut.empty()) {
        add("r.board = ?", filter.dut);
    }
    if (!filter.station.empty()) {
        add("r.station = ?", filter.station);
    }
    if (filter.since) {
        // Without its Z, so that a start with a fraction of a second in that very second
        // (…:34.585Z) compares as later, as it is.
        std::string since = *filter.since;
        if (!since.empty() && since.back() == 'Z') {
            since.pop_back();
        }
        add("r.start_time >= ?", since);
    }
    return sql;
}

} // namespace

std::unique_ptr<Database> open_database(const std::string& db, bool create, double wait) {
    std::unique_ptr<Database> d;
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) {
        d = std::make_unique<Postgres>(db);
    } else {
        d = std::make_unique<Sqlite>(db, create, wait);
    }
    migrate(*d, d->postgres() ? shown_url(db) : db);
    return d;
}

size_t add_records(Database& db, std::vector<Document>& records) {
    std::sort(records.begin(), records.end(),
              [](const Document& a, const Document& b) { return a.record.id < b.record.id; });
    const std::string added = utc_text(static_cast<long long>(std::time(nullptr)));
    std::vector<Value> values;
    for (const Document& d : records) {
        const Record& r = d.record;
        values.insert(values.end(),
                      {r.id, std::to_string(r.version), r.dut.empty() ? Value() : Value(r.dut),
                       r.board(), r.station, r.start, r.end, r.boardtest, r.boardtest_version,
                       r.boardrun_version, std::to_string(r.passed), std::to_string(r.failed),
                       std::to_string(r.skipped), added, d.text});
    }
    std::set<std::string> kept_now;
    for (Row& row : insert_rows(db,
                                "INSERT INTO records (id, version, dut, board, station, start_time,"
                                " end_time, boardtest, boardtest_version, boardrun_version, passed,"
                                " failed, skipped, added, document)",
                                15, values, " ON CONFLICT (id) DO NOTHING RETURNING id")) {
        kept_now.insert(std::move(*row[0]));
    }
    std::vector<Value> tests, measurements;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i].record;
        // The same record twice in one batch: its first copy went in.
        if (!kept_now.count(r.id) || (i > 0 && records[i - 1].record.id == r.id)) {
            continue;
        }
        for (const TestResult& t : r.tests) {
            const std::string number = std::to_string(t.number);
            tests.insert(tests.end(),
                         {r.id, number, t.name, t.verdict, t.reason,
                          t.status ? Value(std::to_string(*t.status)) : Value(),
                          std::to_string(t.attempts), number_text(t.duration)});
            int seq = 0;
            for (const Measurement& m : t.measurements) {
                measurements.insert(
                    measurements.end(),
                    {r.id, number, std::to_string(++seq), m.name, optional_number(m.value),
                     m.value ? Value() : Value(m.text), m.unit, optional_number(m.limits.min),
                     optional_number(m.limits.max), optional_number(m.limits.above),
                     optional_number(m.limits.below),
                     m.limits.expect ? Value(*m.limits.expect) : Value(), m.met ? "1" : "0",
                     optional_integer(m.prn), optional_integer(m.sample)});
            }
        }
    }
    insert_rows(db,
                "INSERT INTO tests (record_id, number, name, verdict, reason, status, attempts,"
                " duration)",
                8, tests);
    insert_rows(db,
                "INSERT INTO measurements (record_id, test_number, seq, name, value, text, unit,"
                " min, max, above, below, expect, met, prn, sample)",
                15, measurements);
    return kept_now.size();
}

std::string filter_where(const Filter& filter, std::vector<Value>& params) {
    return where(filter, params);
}

std::vector<RecordRow> load_rows(Database& db, const Filter& filter) {
    std::vector<Value> params;
    const std::string condition = where(filter, params);
    std::vector<RecordRow> rows;
    std::map<std::string, size_t> index;
    for (Row& row : db.query("SELECT r.id, r.board, r.dut, r.station, r.start_time, r.end_time"
                             " FROM records r" +
                                 condition,
                             params)) {
        RecordRow r;
        r.id = std::move(*row[0]);
        r.board = std::move(*row[1]);
        r.dut = row[2].value_or("");
        r.station = std::move(*row[3]);
        r.start = std::move(*row[4]);
        r.end = std::move(*row[5]);
        index.emplace(r.id, rows.size());
        rows.push_back(std::move(r));
    }
    for (Row& row : db.query("SELECT t.record_id, t.number, t.name, t.verdict, t.reason,"
                             " t.attempts FROM tests t JOIN records r ON r.id = t.record_id" +
                                 condition,
                             params)) {
        const auto it = index.find(*row[0]);
        if (it == index.end()) {
            continue;
        }
        TestRow t;
        t.number = std::atoi(row[1]->c_str());
        t.name = std::move(*row[2]);
        t.verdict = std::move(*row[3]);
        t.reason = std::move(*row[4]);
        t.attempts = std::atoi(row[5]->c_str());
        rows[it->second].tests.push_back(std::move(t));
    }
    // The same order whatever the database's collation.
    std::sort(rows.begin(), rows.end(), [](const RecordRow& a, const RecordRow& b) {
        return std::tie(a.board, a.start, a.id) < std::tie(b.board, b.start, b.id);
    });
    for (RecordRow& r : rows) {
        std::sort(r.tests.begin(), r.tests.end(),
                  [](const TestRow& a, const TestRow& b) { return a.number < b.number; });
    }
    return rows;
}

std::vector<Record> load_records(Database& db, const Filter& filter) {
    std::vector<Value> params;
    const std::string condition = where(filter, params);
    std::vector<Record> records;
    for (const Row& row : db.query(
             "SELECT r.id, r.start_time, r.end_time, r.document FROM records r" + condition,
             params)) {
        Record record;
        std::string error;
        if (!parse_record(*row[3], 0, record, error)) {
            throw DbError("record " + *row[0] + " as kept does not read: " + error);
        }
        record.id = *row[0];
        record.start = *row[1];
        record.end = *row[2];
        records.push_back(std::move(record));
    }
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return std::tie(a.start, a.id) < std::tie(b.start, b.id);
    });
    return records;
}

} // namespace report
