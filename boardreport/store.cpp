#include "store.hpp"

#include "sums.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace report {

namespace {

// --- The schema ----------------------------------------------------------------------------------

// The per-board summaries, kept in the database and made anew (as temporary tables) for a
// filtered report.
#define BOARD_TESTS_COLUMNS                                                                        \
    " (board TEXT$C NOT NULL, name TEXT$C NOT NULL, number INTEGER NOT NULL,"                      \
    " runs INTEGER NOT NULL, first_ok INTEGER NOT NULL, last_ok INTEGER NOT NULL,"                 \
    " PRIMARY KEY (board, name))"
#define BOARD_GROUPS_COLUMNS                                                                       \
    " (kind TEXT NOT NULL, grp TEXT$C NOT NULL, board TEXT$C NOT NULL, records INTEGER NOT NULL,"  \
    " first_ok INTEGER NOT NULL, last_ok INTEGER NOT NULL, PRIMARY KEY (board, kind, grp))"
#define BOARDS_COLUMNS                                                                             \
    " (board TEXT$C PRIMARY KEY, records INTEGER NOT NULL, first_ok INTEGER NOT NULL,"             \
    " final_ok INTEGER NOT NULL, again INTEGER NOT NULL)"

// Each step takes the schema from the version before it to its own; both kinds read the same SQL.
// `$C` stands for PostgreSQL's byte-wise collation (SQLite's is byte-wise already), so that both
// order names alike.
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
    // 3: what the overview reads, kept as records are added (see rebuild_summaries): each
    // record's failed tests and tests run again; each board's first and last verdict of each
    // test, of its records at each station and day, and of the board; their sums, and the
    // failure reasons with their counts.
    "ALTER TABLE records ADD COLUMN failing INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN again INTEGER NOT NULL DEFAULT 0;"
    "UPDATE records SET"
    " failing = (SELECT count(*) FROM tests t WHERE t.record_id = records.id"
    " AND t.verdict IN ('fail', 'timeout', 'error')),"
    " again = (SELECT coalesce(sum(t.attempts - 1), 0) FROM tests t"
    " WHERE t.record_id = records.id AND t.attempts > 1);"
    "CREATE INDEX records_station ON records (station, start_time);"
    "CREATE TABLE yields (kind TEXT NOT NULL, name TEXT$C NOT NULL, number INTEGER NOT NULL,"
    " boards INTEGER NOT NULL, records INTEGER NOT NULL, first_pass INTEGER NOT NULL,"
    " final_pass INTEGER NOT NULL, retested INTEGER NOT NULL, again INTEGER NOT NULL,"
    " PRIMARY KEY (kind, name));"
    "CREATE TABLE reasons (name TEXT$C NOT NULL, reason TEXT$C NOT NULL, count INTEGER NOT NULL,"
    " PRIMARY KEY (name, reason));"
    "CREATE TABLE board_tests" BOARD_TESTS_COLUMNS ";"
    "CREATE TABLE board_groups" BOARD_GROUPS_COLUMNS ";"
    "CREATE TABLE boards" BOARDS_COLUMNS ";"
    "CREATE INDEX boards_failed ON boards (final_ok, board)",
    // 4: what the overview's glance reads, kept as records are added (see
    // refresh_first_sums): which record is each board's first; the readings with limits of
    // the first records, counted by value; the boards first tested in each hour.
    "ALTER TABLE records ADD COLUMN is_first INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX records_first ON records (is_first, start_time);"
    "CREATE TABLE first_readings (test TEXT$C NOT NULL, test_number INTEGER NOT NULL,"
    " name TEXT$C NOT NULL, unit TEXT$C NOT NULL, min DOUBLE PRECISION, max DOUBLE PRECISION,"
    " above DOUBLE PRECISION, below DOUBLE PRECISION, value DOUBLE PRECISION NOT NULL,"
    " met INTEGER NOT NULL, boards INTEGER NOT NULL);"
    "CREATE TABLE first_hours (start_hour TEXT$C PRIMARY KEY, boards INTEGER NOT NULL,"
    " first_pass INTEGER NOT NULL)",
};

void refresh_summaries(Database& db, const std::vector<std::string>& boards);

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
            db.exec(dialect(db, migrations[version]));
        }
        // The summaries of the records kept so far (those of version 3 made anew beside them).
        std::vector<std::string> boards;
        for (Row& row : db.query("SELECT DISTINCT board FROM records", {})) {
            boards.push_back(std::move(*row[0]));
        }
        refresh_summaries(db, boards);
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

Value optional_integer(const std::optional<long>& v) {
    return v ? Value(std::to_string(*v)) : Value();
}

// The last character of a text, as a number: the flag behind an ordering key.
std::string flag_of(const Database& db, const std::string& text) {
    return db.postgres() ? "CAST(right(" + text + ", 1) AS INTEGER)"
                         : "CAST(substr(" + text + ", -1) AS INTEGER)";
}

// A record's place in its board's history (start, then id) with `ok` ('1' or '0') behind it:
// the least of them is the first record's, the greatest the last one's.
std::string ordered(const std::string& ok) {
    return "(r.start_time || ' ' || r.id || " + ok + ")$C";
}

long long count_of(const Value& v) {
    return v ? std::atoll(v->c_str()) : 0;
}

// A row of kind, name, number, boards, records, first_pass, final_pass, retested, again.
Tally tally_of(const Row& row) {
    Tally t;
    t.kind = *row[0];
    t.name = *row[1];
    t.number = count_of(row[2]);
    t.boards = count_of(row[3]);
    t.records = count_of(row[4]);
    t.first_pass = count_of(row[5]);
    t.final_pass = count_of(row[6]);
    t.retested = count_of(row[7]);
    t.again = count_of(row[8]);
    return t;
}

// Brings the summaries of the boards the batch's records belong to up to date: their old sums
// out of the table yields, their summaries made anew from all their records, the new sums in.
void refresh_summaries(Database& db, const std::vector<std::string>& boards) {
    if (boards.empty()) {
        return;
    }
    db.exec("CREATE TEMP TABLE IF NOT EXISTS touched (board TEXT PRIMARY KEY)");
    db.exec("DELETE FROM touched");
    std::vector<Value> values(boards.begin(), boards.end());
    insert_rows(db, "INSERT INTO touched (board)", 1, values);
    const std::string mine = "b.board IN (SELECT board FROM touched)";
    std::map<std::pair<std::string, std::string>, Tally> sums;
    for (const Row& row : db.query("SELECT kind, name, number, boards, records, first_pass,"
                                   " final_pass, retested, again FROM yields",
                                   {})) {
        const Tally t = tally_of(row);
        sums[{t.kind, t.name}] = t;
    }
    auto apply = [&](const std::vector<Tally>& tallies, long long sign) {
        for (const Tally& t : tallies) {
            Tally& sum = sums[{t.kind, t.name}];
            if (sum.kind.empty()) {
                sum.kind = t.kind;
                sum.name = t.name;
                sum.number = t.number;
            }
            if (sign > 0 && t.number) {
                sum.number = sum.number ? std::min(sum.number, t.number) : t.number;
            }
            sum.boards += sign * t.boards;
            sum.records += sign * t.records;
            sum.first_pass += sign * t.first_pass;
            sum.final_pass += sign * t.final_pass;
            sum.retested += sign * t.retested;
            sum.again += sign * t.again;
        }
    };
    apply(summary_tallies(db, "", mine), -1);
    for (const char* table : {"board_tests", "board_groups", "boards"}) {
        db.exec(std::string("DELETE FROM ") + table + " WHERE board IN (SELECT board FROM touched)");
    }
    build_summaries(db, "", "r.board IN (SELECT board FROM touched)", {});
    apply(summary_tallies(db, "", mine), 1);
    db.exec("DELETE FROM yields");
    std::vector<Value> rows;
    for (const auto& [key, t] : sums) {
        rows.insert(rows.end(), {t.kind, t.name, std::to_string(t.number),
                                 std::to_string(t.boards), std::to_string(t.records),
                                 std::to_string(t.first_pass), std::to_string(t.final_pass),
                                 std::to_string(t.retested), std::to_string(t.again)});
    }
    insert_rows(db,
                "INSERT INTO yields (kind, name, number, boards, records, first_pass, final_pass,"
                " retested, again)",
                9, rows);
    refresh_first_sums(db);
}

} // namespace

std::string filter_condition(const Filter& filter, std::vector<Value>& params) {
    std::string sql;
    auto add = [&](const char* condition, const std::string& value) {
        sql += sql.empty() ? "" : " AND ";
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
    return sql.empty() ? "1 = 1" : sql;
}

void build_summaries(Database& db, const std::string& prefix, const std::string& scope,
                     const std::vector<Value>& params) {
    const std::string test_ok =
        ordered(std::string("CASE WHEN t.verdict IN ") + failed_verdicts + " THEN '0' ELSE '1' END");
    const std::string record_ok = ordered("CASE WHEN r.failing > 0 THEN '0' ELSE '1' END");
    // Each board's first and last verdict of each test where it ran (was not skipped).
    db.run(dialect(db, "INSERT INTO " + prefix +
                           "board_tests (board, name, number, runs, first_ok, last_ok)"
                           " SELECT r.board, t.name, min(t.number), count(*), " +
                           flag_of(db, "min" + test_ok) + ", " + flag_of(db, "max" + test_ok) +
                           " FROM records r JOIN tests t ON t.record_id = r.id"
                           " WHERE t.verdict <> 'skip' AND " + scope +
                           " GROUP BY r.board, t.name"),
           params);
    // Its first and last record at each station and on each day.
    for (const auto& [kind, group] : {std::pair{"station", "r.station"},
                                      std::pair{"day", "substr(r.start_time, 1, 10)"}}) {
        db.run(dialect(db, "INSERT INTO " + prefix +
                               "board_groups (kind, grp, board, records, first_ok, last_ok)"
                               " SELECT '" + kind + "', " + group + ", r.board, count(*), " +
                               flag_of(db, "min" + record_ok) + ", " +
                               flag_of(db, "max" + record_ok) + " FROM records r WHERE " + scope +
                               " GROUP BY " + group + ", r.board"),
               params);
    }
    // The board: its first record, and its final verdict test by test.
    db.run(dialect(db, "INSERT INTO " + prefix +
                           "boards (board, records, first_ok, final_ok, again)"
                           " SELECT r.board, count(*), " + flag_of(db, "min" + record_ok) +
                           ", CASE WHEN " + flag_of(db, "max" + record_ok) +
                           " = 1 AND NOT EXISTS (SELECT 1 FROM " + prefix +
                           "board_tests bt WHERE bt.board = r.board AND bt.last_ok = 0)"
                           " THEN 1 ELSE 0 END, sum(r.again) FROM records r WHERE " + scope +
                           " GROUP BY r.board"),
           params);
}

void build_temporary_summaries(Database& db, const std::string& scope,
                               const std::vector<Value>& params) {
    for (const auto& [table, columns] : {std::pair{"t_board_tests", BOARD_TESTS_COLUMNS},
                                         std::pair{"t_board_groups", BOARD_GROUPS_COLUMNS},
                                         std::pair{"t_boards", BOARDS_COLUMNS}}) {
        db.exec(std::string("DROP TABLE IF EXISTS ") + table);
        db.exec(dialect(db, std::string("CREATE TEMP TABLE ") + table + columns));
    }
    build_summaries(db, "t_", scope, params);
}

std::vector<Tally> summary_tallies(Database& db, const std::string& prefix,
                                   const std::string& boards) {
    std::vector<Tally> out;
    for (const Row& row : db.query(
             "SELECT 'all', '', 0, count(*), sum(records), sum(first_ok), sum(final_ok),"
             " sum(CASE WHEN records > 1 THEN 1 ELSE 0 END), sum(again) FROM " + prefix +
                 "boards b WHERE " + boards +
                 " UNION ALL SELECT 'test', name, min(number), count(*), sum(runs),"
                 " sum(first_ok), sum(last_ok), 0, 0 FROM " + prefix + "board_tests b WHERE " +
                 boards +
                 " GROUP BY name UNION ALL SELECT kind, grp, 0, count(*), sum(records),"
                 " sum(first_ok), sum(last_ok), 0, 0 FROM " + prefix + "board_groups b WHERE " +
                 boards + " GROUP BY kind, grp",
             {})) {
        out.push_back(tally_of(row));
    }
    return out;
}

std::unique_ptr<Database> open_database(const std::string& db, bool create, double wait) {
    std::unique_ptr<Database> d = connect_database(db, create, wait);
    migrate(*d, d->shown());
    return d;
}

size_t add_records(Database& db, std::vector<Document>& records) {
    std::sort(records.begin(), records.end(),
              [](const Document& a, const Document& b) { return a.record.id < b.record.id; });
    const std::string added = utc_text(static_cast<long long>(std::time(nullptr)));
    std::vector<Value> values;
    for (const Document& d : records) {
        const Record& r = d.record;
        // The record's own count of failed tests is its word; the tests' verdicts are the fact.
        long long failing = 0, again = 0;
        for (const TestResult& t : r.tests) {
            failing += t.failed();
            again += t.attempts > 1 ? t.attempts - 1 : 0;
        }
        values.insert(values.end(),
                      {r.id, std::to_string(r.version), r.dut.empty() ? Value() : Value(r.dut),
                       r.board(), r.station, r.start, r.end, r.boardtest, r.boardtest_version,
                       r.boardrun_version, std::to_string(r.passed), std::to_string(r.failed),
                       std::to_string(r.skipped), added, d.text, std::to_string(failing),
                       std::to_string(again)});
    }
    std::set<std::string> kept_now;
    for (Row& row : insert_rows(db,
                                "INSERT INTO records (id, version, dut, board, station, start_time,"
                                " end_time, boardtest, boardtest_version, boardrun_version, passed,"
                                " failed, skipped, added, document, failing, again)",
                                17, values, " ON CONFLICT (id) DO NOTHING RETURNING id")) {
        kept_now.insert(std::move(*row[0]));
    }
    std::vector<Value> tests, measurements;
    std::set<std::string> boards;
    std::map<std::pair<std::string, std::string>, long long> reasons;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i].record;
        // The same record twice in one batch: its first copy went in.
        if (!kept_now.count(r.id) || (i > 0 && records[i - 1].record.id == r.id)) {
            continue;
        }
        boards.insert(r.board());
        for (const TestResult& t : r.tests) {
            if (t.failed()) {
                ++reasons[{t.name, t.reason}];
            }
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
    for (const auto& [key, count] : reasons) {
        db.run("INSERT INTO reasons (name, reason, count) VALUES (?, ?, ?) ON CONFLICT (name,"
               " reason) DO UPDATE SET count = reasons.count + excluded.count",
               {key.first, key.second, std::to_string(count)});
    }
    refresh_summaries(db, std::vector<std::string>(boards.begin(), boards.end()));
    return kept_now.size();
}

std::string filter_where(const Filter& filter, std::vector<Value>& params) {
    return " WHERE " + filter_condition(filter, params);
}

std::vector<Record> load_records(Database& db, const Filter& filter) {
    std::vector<Value> params;
    const std::string condition = filter_condition(filter, params);
    std::vector<Record> records;
    for (const Row& row : db.query(
             "SELECT r.id, r.start_time, r.end_time, r.document FROM records r WHERE " + condition,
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
