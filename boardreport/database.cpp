#include "database.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <cstring>
#include <unistd.h>
#include <cstdio>
#include <map>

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

// A busy database is waited for, each statement, the first one too (the switch to WAL and a
// fresh file's first read do not call SQLite's busy handler): tried again, with pauses that
// grow to 50 ms, until `wait` seconds have passed.
class Patience {
  public:
    explicit Patience(double wait)
        : deadline_(std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(wait * 1000))) {}
    // True after a pause when `rc` is "busy" and there is time left.
    bool again(int rc) {
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline_) {
            return false;
        }
        ::usleep(pause_us_);
        pause_us_ = std::min(pause_us_ * 2, 50000u);
        return true;
    }

  private:
    std::chrono::steady_clock::time_point deadline_;
    unsigned pause_us_ = 1000;
};

// An SQLite file name as a URI's path (file:...?immutable=1).
std::string uri_path(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

class Sqlite final : public Database {
  public:
    std::string shown() const override { return path_; }
    Sqlite(const std::string& path, bool create, double wait) : path_(path), wait_(wait) {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                          SQLITE_OPEN_NOMUTEX;
        open(path, flags);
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
            return;
        }
        // A report from a read-only copy of a WAL database (no place for its -shm file): read
        // as it is when it has no -wal file beside it, else read-only through the -wal.
        try {
            query("SELECT count(*) FROM sqlite_master", {});
        } catch (const DbError&) {
            const int rc = sqlite3_extended_errcode(db_) & 0xff;
            if (rc != SQLITE_CANTOPEN && rc != SQLITE_READONLY) {
                throw;
            }
            close();
            struct stat wal {};
            const bool has_wal = ::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
            open("file:" + uri_path(path) + (has_wal ? "?mode=ro" : "?immutable=1"),
                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
            query("SELECT count(*) FROM sqlite_master", {});
        }
    }
    ~Sqlite() override { close(); }

    void exec(const std::string& sql) override {
        Patience patience(wait_);
        for (;;) {
            char* message = nullptr;
            const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
            if (rc == SQLITE_OK) {
                return;
            }
            const std::string why = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            if (!patience.again(rc)) {
                throw DbError(path_ + ": " + why);
            }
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
    void open(const std::string& name, int flags) {
        if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            close();
            throw DbError("cannot open " + path_ + ": " + why);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, static_cast<int>(wait_ * 1000));
    }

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
        Patience patience(wait_);
        int rc = SQLITE_OK;
        while (!s && (rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr)) != SQLITE_OK) {
            if (!patience.again(rc)) {
                throw DbError(path_ + ": " + sqlite3_errmsg(db_));
            }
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
        Patience patience(wait_);
        int rc = 0;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW || (rc != SQLITE_DONE && patience.again(rc))) {
            if (rc != SQLITE_ROW) {
                // Busy: the statement from its start.
                sqlite3_reset(s);
                if (rows) {
                    rows->clear();
                }
                continue;
            }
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
    double wait_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// --- PostgreSQL --------------------------------------------------------------------------------

// How long a statement may take, on the server (statement_timeout) and, beyond that and the
// lock wait, as the client waits for an answer from a server that went silent.
constexpr int most_statement_seconds = 600;

struct OptionsDeleter {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// The connection as messages show it, rebuilt from what libpq reads in it, so that no part of
// a password (in the URL, in ?password=, in key=value form) is ever shown. Throws for a text
// libpq cannot read, or a URL whose user or password holds a raw '@' (libpq would take the
// rest of the password for the host, and name it in its messages).
std::string shown_connection(const std::string& db) {
    const size_t scheme = db.find("://");
    if (scheme != std::string::npos) {
        const size_t end = db.find_first_of("/?", scheme + 3);
        const std::string authority = db.substr(scheme + 3, end == std::string::npos ? end : end - scheme - 3);
        if (authority.find('@') != authority.rfind('@')) {
            throw DbError("cannot connect: the PostgreSQL URL's user or password holds a '@'"
                          " (write it %40)");
        }
    }
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(db.c_str(), &error));
    if (!options) {
        PQfreemem(error);
        throw DbError("cannot connect: libpq cannot read the PostgreSQL connection given");
    }
    std::string user, host, port, name;
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        const std::string key = o->keyword;
        const std::string value = o->val ? o->val : "";
        if (key == "user") {
            user = value;
        } else if (key == "host" || (key == "hostaddr" && host.empty())) {
            host = value;
        } else if (key == "port") {
            port = value;
        } else if (key == "dbname") {
            name = value;
        }
    }
    return "postgresql://" + (user.empty() ? "" : user + "@") + host +
           (port.empty() ? "" : ":" + port) + (name.empty() ? "" : "/" + name);
}

// A libpq key=value connection string (host=db dbname=boards ...): what libpq reads whole.
bool key_value_connection(const std::string& db) {
    if (db.find('=') == std::string::npos) {
        return false;
    }
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(db.c_str(), &error));
    PQfreemem(error);
    return options != nullptr;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class Postgres final : public Database {
  public:
    std::string shown() const override { return url_; }
    Postgres(const std::string& db, double wait) : url_(shown_connection(db)), wait_(wait) {
        // Connecting waits at most `wait` (libpq's least is 2 s), unless the connection or
        // PGCONNECT_TIMEOUT says otherwise: the fields before dbname give way to the string's.
        const std::string timeout = std::to_string(std::max(2, static_cast<int>(wait + 0.999)));
        std::vector<const char*> keys, values;
        if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); !env || !*env) {
            keys.push_back("connect_timeout");
            values.push_back(timeout.c_str());
        }
        keys.insert(keys.end(), {"dbname", nullptr});
        values.insert(values.end(), {db.c_str(), nullptr});
        conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string why = one_line(conn_ ? PQerrorMessage(conn_) : "out of memory");
            PQfinish(conn_);
            conn_ = nullptr;
            throw DbError("cannot connect to " + url_ + ": " + why);
        }
        exec("SET client_min_messages = warning");
        // A lock (another station's transaction, the schema's advisory lock) is waited for
        // `wait` seconds; a statement runs at most most_statement_seconds.
        exec("SET lock_timeout = " + std::to_string(static_cast<long>(wait * 1000)));
        exec("SET statement_timeout = " + std::to_string(most_statement_seconds * 1000));
    }
    ~Postgres() override { PQfinish(conn_); }

    void exec(const std::string& sql) override {
        if (!PQsendQuery(conn_, sql.c_str())) {
            throw DbError(url_ + ": " + one_line(PQerrorMessage(conn_)));
        }
        answer();
    }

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
    void rollback() override {
        try {
            exec("ROLLBACK");
        } catch (const DbError&) {
            // The connection is gone: so is the transaction.
        }
    }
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
        if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0)) {
            throw DbError(url_ + ": " + one_line(PQerrorMessage(conn_)));
        }
        return answer();
    }

    // The statement's results, waited for within the bound: its last result, checked.
    Result answer() {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<long>(
                                  (wait_ + most_statement_seconds + 5) * 1000));
        Result last;
        for (;;) {
            while (PQisBusy(conn_)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{PQsocket(conn_), POLLIN, 0};
                const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min(left, 60000L)))
                                       : 0;
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n == 0 && left <= 0) {
                    throw DbError(url_ + ": the server did not answer in " +
                                  std::to_string(static_cast<long>(wait_) + most_statement_seconds) +
                                  " seconds");
                }
                if (n < 0 || !PQconsumeInput(conn_)) {
                    throw DbError(url_ + ": " + one_line(PQerrorMessage(conn_)));
                }
            }
            PGresult* r = PQgetResult(conn_);
            if (!r) {
                break;
            }
            Result kept(r);
            const ExecStatusType status = PQresultStatus(r);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                const std::string why = one_line(message ? message : PQerrorMessage(conn_));
                // The rest of the statement's results, before the connection is used again.
                while (PGresult* rest = PQgetResult(conn_)) {
                    PQclear(rest);
                }
                throw DbError(url_ + ": " + why);
            }
            last = std::move(kept);
        }
        if (!last) {
            throw DbError(url_ + ": " + one_line(PQerrorMessage(conn_)));
        }
        return last;
    }

    std::string url_;
    double wait_;
    PGconn* conn_ = nullptr;
};

} // namespace

std::unique_ptr<Database> connect_database(const std::string& db, bool create, double wait) {
    const bool postgres = db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0 ||
                          key_value_connection(db);
    if (postgres) {
        return std::make_unique<Postgres>(db, wait);
    }
    return std::make_unique<Sqlite>(db, create, wait);
}

std::string dialect(const Database& db, const std::string& sql) {
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql.compare(i, 2, "$C") == 0) {
            out += db.postgres() ? " COLLATE \"C\"" : "";
            ++i;
        } else {
            out += sql[i];
        }
    }
    return out;
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

Value optional_number(const std::optional<double>& v) {
    return v ? Value(number_text(*v)) : Value();
}

std::vector<Row> insert_rows(Database& db, const std::string& head, size_t columns,
                             const std::vector<Value>& values, const std::string& tail) {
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

double real(const Value& v) {
    return v ? std::strtod(v->c_str(), nullptr) : 0;
}

size_t whole(const Value& v) {
    return v ? static_cast<size_t>(std::strtoull(v->c_str(), nullptr, 10)) : 0;
}

std::optional<double> maybe(const Value& v) {
    return v ? std::optional<double>(real(v)) : std::nullopt;
}

} // namespace report
