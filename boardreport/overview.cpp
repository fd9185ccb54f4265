/*
 * Gathers a report's figures from the database into an Overview. make_overview turns the filter
 * into an SQL condition with its parameters, sorts the sums from tallies into totals, tests,
 * stations and days, then adds the failure reasons and, if some board still fails, the failed
 * boards' histories. Without a filter the kept summary tables are read; with one, tallies first
 * builds temporary tables prefixed t_. That call has to come before read_failed_boards, which
 * reads t_boards. The fields glance and board_pages keep their defaults here.
 */
#include "overview.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

namespace report {

namespace {

// NULL, which SQL's sum gives over no rows, and negative numbers both become 0, so the cast to an
// unsigned type cannot wrap: "-3" gives 0.
size_t size_of(const Value& v) {
    return v ? static_cast<size_t>(std::max(0LL, std::atoll(v->c_str()))) : 0;
}

Yield yield_of(const Tally& t) {
    Yield y;
    y.boards = static_cast<size_t>(t.boards);
    y.first_pass = static_cast<size_t>(t.first_pass);
    y.final_pass = static_cast<size_t>(t.final_pass);
    return y;
}

// The sums the database keeps for all records, or makes for the filter's.
std::vector<Tally> tallies(Database& db, const Filter& filter, const std::string& scope,
                           const std::vector<Value>& params) {
    if (!filter.empty()) {
        build_temporary_summaries(db, scope, params);
        return summary_tallies(db, "t_", "1 = 1");
    }
    std::vector<Tally> out;
    for (const Row& row : db.query("SELECT kind, name, number, boards, records, first_pass,"
                                   " final_pass, retested, again FROM yields WHERE boards > 0",
                                   {})) {
        Tally t;
        t.kind = *row[0];
        t.name = *row[1];
        t.number = static_cast<long long>(size_of(row[2]));
        t.boards = static_cast<long long>(size_of(row[3]));
        t.records = static_cast<long long>(size_of(row[4]));
        t.first_pass = static_cast<long long>(size_of(row[5]));
        t.final_pass = static_cast<long long>(size_of(row[6]));
        t.retested = static_cast<long long>(size_of(row[7]));
        t.again = static_cast<long long>(size_of(row[8]));
        out.push_back(std::move(t));
    }
    return out;
}

void read_reasons(Database& db, const Filter& filter, const std::string& scope,
                  const std::vector<Value>& params, Overview& o) {
    // Either the kept table or a subquery with the same three columns, so that both queries below
    // can select from it alike. The scope's placeholders sit inside the subquery, so each query
    // takes the parameters once.
    const std::string source =
        filter.empty() ? std::string("reasons")
                       : "(SELECT t.name, t.reason, count(*) AS count FROM records r JOIN tests t"
                         " ON t.record_id = r.id WHERE t.verdict IN ('fail', 'timeout', 'error')"
                         " AND " +
                             scope + " GROUP BY t.name, t.reason) x";
    const std::vector<Value> none;
    const std::vector<Value>& with = filter.empty() ? none : params;
    size_t shown_count = 0;
    for (Row& row : db.query(dialect(db, "SELECT name, reason, count FROM " + source +
                                             " ORDER BY count DESC, name$C, reason$C LIMIT " +
                                             std::to_string(most_reasons)),
                             with)) {
        o.reasons.push_back({std::move(*row[0]), std::move(*row[1]), size_of(row[2])});
        shown_count += o.reasons.back().count;
    }
    const std::vector<Row> all =
        db.query("SELECT count(*), coalesce(sum(count), 0) FROM " + source, with);
    if (!all.empty()) {
        // What the limit cut off: if 53 reasons make 200 failures and the 50 listed make 190 of
        // them, this gives 3 and 10. std::min keeps the unsigned subtractions from wrapping.
        o.more_reasons = size_of(all[0][0]) - std::min(size_of(all[0][0]), o.reasons.size());
        o.more_reasons_count = size_of(all[0][1]) - std::min(size_of(all[0][1]), shown_count);
    }
}

// The failed boards' histories: each record's failures, and each test's latest verdict.
void read_failed_boards(Database& db, const Filter& filter, const std::string& scope,
                        const std::vector<Value>& params, Overview& o) {
    struct Run {
        int number;
        std::string name, verdict, reason;
    };
    struct Kept {
        Attempt attempt;
        std::vector<Run> runs;
    };
    // board -> (start, id) -> the record
    std::map<std::string, std::map<std::pair<std::string, std::string>, Kept>> boards;
    const std::string prefix = filter.empty() ? "" : "t_";
    // The skip condition stands in the join, not in WHERE, so that a record whose tests were all
    // skipped still gives one row, with NULL test columns, and keeps its place in the board's
    // history.
    for (Row& row :
         db.query("SELECT r.board, r.start_time, r.id, r.station, t.number, t.name, t.verdict,"
                  " t.reason FROM records r LEFT JOIN tests t ON t.record_id = r.id"
                  " AND t.verdict <> 'skip' WHERE r.board IN (SELECT board FROM " +
                      prefix + "boards WHERE final_ok = 0 ORDER BY board LIMIT " +
                      std::to_string(most_failed_boards) + ") AND " + scope,
                  params)) {
        // A record's first row creates its entry and its later rows find it again. Keyed by start
        // time, then id, the inner map runs oldest first, which the loops below rely on.
        Kept& k = boards[*row[0]][{*row[1], *row[2]}];
        k.attempt.start = *row[1];
        k.attempt.station = *row[3];
        if (row[4]) {
            k.runs.push_back({std::atoi(row[4]->c_str()), std::move(*row[5]), std::move(*row[6]),
                              std::move(*row[7])});
        }
    }
    for (auto& [board, records] : boards) {
        FailedBoard b;
        b.board = board;
        std::map<std::string, std::pair<int, const Run*>> latest; // test -> its number, last run
        for (auto& [key, k] : records) {
            // The query sets no order, so the runs are sorted here. This must come before latest
            // takes pointers into the vector.
            std::sort(k.runs.begin(), k.runs.end(),
                      [](const Run& x, const Run& y) { return x.number < y.number; });
            for (const Run& run : k.runs) {
                if (record::failed_verdict(run.verdict)) {
                    k.attempt.failures.emplace_back(run.name, run.reason);
                }
                // A later record's run replaces an earlier one. A test that failed in the first
                // record and passed in the second drops out; one that failed in the first and did
                // not run again still counts as failing.
                latest[run.name] = {run.number, &run};
            }
        }
        std::vector<std::pair<int, const Run*>> failing;
        for (const auto& [name, last] : latest) {
            const std::string& v = last.second->verdict;
            if (record::failed_verdict(v)) {
                failing.push_back(last);
            }
        }
        std::sort(failing.begin(), failing.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [number, run] : failing) {
            b.failing.emplace_back(run->name, run->reason);
        }
        for (auto& [key, k] : records) {
            b.history.push_back(std::move(k.attempt));
        }
        o.failed_boards.push_back(std::move(b));
    }
}

} // namespace

// 39 of 40 gives "97.5%". Rounding to one decimal makes 2999 of 3000 read "100.0%".
std::string percent(size_t part, size_t whole) {
    if (whole == 0) {
        return "-";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

Overview make_overview(Database& db, const Filter& filter) {
    std::vector<Value> params;
    const std::string scope = filter_condition(filter, params);
    Overview o;
    std::vector<std::pair<long long, Group>> tests;
    for (const Tally& t : tallies(db, filter, scope, params)) {
        Group g;
        g.name = t.name;
        g.records = static_cast<size_t>(t.records);
        g.yield = yield_of(t);
        if (t.kind == "all") {
            // A filter that matches nothing still yields this row, since its aggregate has no
            // GROUP BY. Skipping it leaves o.records at 0 for the check after the loop.
            if (t.boards == 0) {
                continue;
            }
            o.records = static_cast<size_t>(t.records);
            o.overall = g.yield;
            // 12 records of 10 boards make 2 retests.
            o.retests = o.records - o.overall.boards;
            o.boards_retested = static_cast<size_t>(t.retested);
            o.attempts_again = static_cast<size_t>(t.again);
        } else if (t.kind == "test") {
            tests.emplace_back(t.number, std::move(g));
        } else if (t.kind == "station") {
            o.stations.push_back(std::move(g));
        } else if (t.kind == "day") {
            o.days.push_back(std::move(g));
        }
    }
    if (o.records == 0) {
        return Overview{};
    }
    // Two tests can share a number when records come from different plans; the name then settles
    // their order.
    std::sort(tests.begin(), tests.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.name) < std::tie(b.first, b.second.name);
    });
    for (auto& [number, g] : tests) {
        o.tests.push_back(std::move(g));
    }
    auto by_name = [](const Group& a, const Group& b) { return a.name < b.name; };
    std::sort(o.stations.begin(), o.stations.end(), by_name);
    // A day's name is the first ten characters of the start time, so order by name is order by
    // date.
    std::sort(o.days.begin(), o.days.end(), by_name);
    read_reasons(db, filter, scope, params, o);
    // final_pass is the sum of the boards' final_ok flags, so when it equals boards the query for
    // failed boards would find none.
    if (o.overall.final_pass < o.overall.boards) {
        read_failed_boards(db, filter, scope, params, o);
    }
    return o;
}

} // namespace report
