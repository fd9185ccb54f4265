/*
 * Counts what boards' first records measured and the hour they started in, and keeps those counts
 * in two tables that can be read back without going through the records. The counting queries run
 * on a caller's WITH clause that defines `f`, so the same code serves a chosen set of records and
 * the refresh. The refresh counts the touched boards under their old first-record marks, moves the
 * marks, counts again, and adds the difference to what is kept. Counted and kept readings pass
 * through one row reader, which ties both column lists to one order.
 */
#include "sums.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace report {

namespace {

// first_readings' columns, in the order reading_of() reads them.
constexpr const char* kept_reading_columns =
    "test, test_number, name, unit, min, max, above, below, value, met, boards";

// Must match kept_reading_columns position by position, as reading_of() takes rows of both. The
// test number is outside the grouping, so min() picks one: a test numbered 3 in one plan and 5 in
// another gives a single row with 3.
constexpr const char* reading_columns =
    "t.name, min(m.test_number), m.name, m.unit, m.min, m.max, m.above, m.below, m.value, m.met,"
    " count(*)";

// The first records of the boards in the temporary table `touched`, as they are marked.
constexpr const char* touched_first_records =
    "WITH f AS (SELECT id, start_time, failing FROM records r WHERE r.is_first = 1"
    " AND r.board IN (SELECT board FROM touched)) ";

// Null text columns become empty strings, so in a ReadingKey they equal texts that are empty. A
// null `met` counts as not met.
ReadingCount reading_of(const Row& row) {
    ReadingCount c;
    c.test = row[0].value_or("");
    c.number = static_cast<long long>(whole(row[1]));
    c.name = row[2].value_or("");
    c.unit = row[3].value_or("");
    c.min = maybe(row[4]);
    c.max = maybe(row[5]);
    c.above = maybe(row[6]);
    c.below = maybe(row[7]);
    c.value = real(row[8]);
    c.met = row[9] && *row[9] == "1";
    c.boards = static_cast<long long>(whole(row[10]));
    return c;
}

} // namespace

std::vector<ReadingCount> count_readings(Database& db, const std::string& with,
                                         const std::vector<Value>& params) {
    std::vector<ReadingCount> out;
    // Each record's measurements through the primary key, whatever the planner's statistics say
    // (PostgreSQL, before it has analysed a fresh table, took the join the other way round:
    // each measurement against every record; SQLite keeps the order of a CROSS JOIN).
    const std::string measurements =
        db.postgres() ? "f CROSS JOIN LATERAL (SELECT * FROM measurements x"
                        " WHERE x.record_id = f.id OFFSET 0) m"
                      : "f CROSS JOIN measurements m ON m.record_id = f.id";
    // `params` fill placeholders in `with`, as the rest of the query has none. GROUP BY puts nulls
    // together, so readings lacking the same limit share a group, while one value under two
    // different limits gives two rows. The grouped columns are the fields of ReadingCount::key().
    for (const Row& row : db.query(
             with + "SELECT " + reading_columns + " FROM " + measurements +
                 " JOIN tests t ON t.record_id = m.record_id AND t.number = m.test_number"
                 " WHERE m.value IS NOT NULL AND m.prn IS NULL AND m.sample IS NULL AND (m.min IS"
                 " NOT NULL OR m.max IS NOT NULL OR m.above IS NOT NULL OR m.below IS NOT NULL)"
                 " GROUP BY t.name, m.name, m.unit, m.min, m.max, m.above, m.below, m.value,"
                 " m.met",
             params)) {
        out.push_back(reading_of(row));
    }
    return out;
}

// The boards first tested in each hour (2026-12-14T08) among the records `f` (given by `with`).
std::vector<TrendPoint> count_hours(Database& db, const std::string& with,
                                    const std::vector<Value>& params) {
    std::vector<TrendPoint> out;
    // A start of 2026-12-14T08:15:30Z is cut to 13 characters, 2026-12-14T08, and GROUP BY 1
    // groups on that. Without an ORDER BY the hours come in no promised order.
    for (const Row& row :
         db.query(with + "SELECT substr(f.start_time, 1, 13), count(*), sum(CASE WHEN f.failing"
                         " = 0 THEN 1 ELSE 0 END) FROM f GROUP BY 1",
                  params)) {
        out.push_back({*row[0], whole(row[1]), whole(row[2])});
    }
    return out;
}

std::vector<ReadingCount> kept_readings(Database& db) {
    std::vector<ReadingCount> out;
    for (const Row& row : db.query("SELECT " + std::string(kept_reading_columns) +
                                       " FROM first_readings",
                                   {})) {
        out.push_back(reading_of(row));
    }
    return out;
}

std::vector<TrendPoint> kept_hours(Database& db) {
    std::vector<TrendPoint> out;
    for (const Row& row : db.query("SELECT start_hour, boards, first_pass FROM first_hours", {})) {
        out.push_back({*row[0], whole(row[1]), whole(row[2])});
    }
    return out;
}

void refresh_first_sums(Database& db) {
    // What the touched boards' first records add, as they were marked before (taken away) and
    // as they are now (added).
    std::map<ReadingKey, ReadingCount> readings;
    std::map<std::string, std::pair<long long, long long>> hours; // boards, first pass
    const auto tally = [&](long long sign) {
        for (const ReadingCount& c : count_readings(db, touched_first_records, {})) {
            auto [at, fresh] = readings.emplace(c.key(), c);
            // The emplaced copy brings its own count, which has to be cleared before the signed
            // addition: a count of 4 would otherwise end as 8 when added and as 0 when taken away.
            if (fresh) {
                at->second.boards = 0;
            }
            at->second.boards += sign * c.boards;
            at->second.number = std::min(at->second.number, c.number);
        }
        for (const TrendPoint& h : count_hours(db, touched_first_records, {})) {
            auto& [boards, first_pass] = hours[h.when];
            boards += sign * static_cast<long long>(h.boards);
            first_pass += sign * static_cast<long long>(h.first_pass);
        }
    };
    // Has to run before the UPDATE, while the old marks still stand. Say a board's first record
    // passed in hour 08 and an earlier, failing one from hour 07 arrives: this call gives hour 08
    // -1 board and -1 first pass, and the second call gives hour 07 +1 and 0.
    tally(-1);
    // Equal start times are settled by the smaller id, so the choice does not depend on the order
    // in which records were added.
    db.exec("UPDATE records SET is_first = CASE WHEN id = (SELECT e.id FROM records e"
            " WHERE e.board = records.board ORDER BY e.start_time, e.id LIMIT 1) THEN 1 ELSE 0"
            " END WHERE board IN (SELECT board FROM touched)");
    tally(1);
    for (const auto& [hour, change] : hours) {
        // Both are tested because a new first record within the same hour can leave the boards at
        // 0 and still change first_pass.
        if (change.first != 0 || change.second != 0) {
            db.run("INSERT INTO first_hours (start_hour, boards, first_pass) VALUES (?, ?, ?)"
                   " ON CONFLICT (start_hour) DO UPDATE SET boards = first_hours.boards +"
                   " excluded.boards, first_pass = first_hours.first_pass + excluded.first_pass",
                   {hour, std::to_string(change.first), std::to_string(change.second)});
        }
    }
    db.exec("DELETE FROM first_hours WHERE boards <= 0");
    // When each change cancels out, the kept readings stand as they are. The hours are written
    // before this return because they can change even when the readings do not.
    if (std::all_of(readings.begin(), readings.end(),
                    [](const auto& r) { return r.second.boards == 0; })) {
        return;
    }
    // The counts are few (one a different reading): they are written anew.
    for (const Row& row : db.query("SELECT " + std::string(kept_reading_columns) +
                                       " FROM first_readings",
                                   {})) {
        const ReadingCount kept = reading_of(row);
        // From here the entries turn from changes into totals: a kept count of 10 with a change of
        // -1 becomes 9, and a kept reading without a change enters as it is.
        auto [at, fresh] = readings.emplace(kept.key(), kept);
        if (!fresh) {
            at->second.boards += kept.boards;
            at->second.number = std::min(at->second.number, kept.number);
        }
    }
    db.exec("DELETE FROM first_readings");
    std::vector<Value> rows;
    for (const auto& [key, c] : readings) {
        // A reading that no first record holds any longer is left out, which removes it, as the
        // table has just been emptied.
        if (c.boards > 0) {
            rows.insert(rows.end(), {c.test, std::to_string(c.number), c.name, c.unit,
                                     optional_number(c.min), optional_number(c.max),
                                     optional_number(c.above), optional_number(c.below),
                                     number_text(c.value), c.met ? "1" : "0",
                                     std::to_string(c.boards)});
        }
    }
    // 11 is the number of columns in kept_reading_columns and of values pushed for each reading;
    // the three must change together.
    insert_rows(db,
                std::string("INSERT INTO first_readings (") + kept_reading_columns + ")", 11,
                rows);
}

} // namespace report
