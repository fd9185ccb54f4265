#include "glance.hpp"

#include "html.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

namespace report {

namespace {

// A number in a reason's text.
struct Token {
    size_t at = 0, size = 0;
    double value = 0;
    bool in_range = false; // one end of "A..B"
};

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c));
}

std::vector<Token> numbers(const std::string& s) {
    std::vector<Token> out;
    for (size_t i = 0; i < s.size();) {
        if (word_char(s[i]) && !digit(s[i])) {
            while (i < s.size() && word_char(s[i])) {
                ++i; // a word, with any digits in it
            }
            continue;
        }
        if (!digit(s[i])) {
            ++i;
            continue;
        }
        Token t;
        t.at = i;
        if (i > 0 && s[i - 1] == '-' && (i < 2 || !word_char(s[i - 2]))) {
            --t.at;
        }
        while (i < s.size() && digit(s[i])) {
            ++i;
        }
        if (i + 1 < s.size() && s[i] == '.' && digit(s[i + 1])) {
            for (++i; i < s.size() && digit(s[i]);) {
                ++i;
            }
        }
        t.size = i - t.at;
        t.value = std::strtod(s.c_str() + t.at, nullptr);
        t.in_range = (s.compare(i, 2, "..") == 0 && i + 2 < s.size() &&
                      (digit(s[i + 2]) || s[i + 2] == '-')) ||
                     (t.at >= 3 && s.compare(t.at - 2, 2, "..") == 0 && digit(s[t.at - 3]));
        out.push_back(t);
    }
    return out;
}

bool same(double a, double b) {
    return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a));
}

// The limit a reading missed, as the mode shows it ("<3300"); empty when it met them all.
std::string side(double v, const Limits& l) {
    if (l.min && v < *l.min) {
        return "<" + number(*l.min);
    }
    if (l.max && v > *l.max) {
        return ">" + number(*l.max);
    }
    if (l.above && v <= *l.above) {
        return "<=" + number(*l.above);
    }
    if (l.below && v >= *l.below) {
        return ">=" + number(*l.below);
    }
    return "";
}

std::string replaced(const std::string& reason, const Token& t, const std::string& with) {
    return reason.substr(0, t.at) + with + reason.substr(t.at + t.size);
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

std::string and_where(const Filter& filter, std::vector<Value>& params) {
    const std::string w = filter_where(filter, params);
    return w.empty() ? " WHERE " : w + " AND ";
}

std::vector<FailureMode> failure_modes(Database& db, const Filter& filter) {
    std::vector<Value> params;
    // Each failed test's first missed reading, through the primary key (PostgreSQL hashed the
    // whole table of measurements for the plain join).
    constexpr const char* missed = " x.record_id = t.record_id AND x.test_number = t.number"
                                   " AND x.met = 0 AND x.value IS NOT NULL AND x.prn IS NULL"
                                   " AND x.sample IS NULL";
    const std::string sql =
        "SELECT t.name, t.reason, m.value, m.unit, m.min, m.max, m.above, m.below, count(*)"
        " FROM tests t JOIN records r ON r.id = t.record_id" +
        (db.postgres()
             ? std::string(" LEFT JOIN LATERAL (SELECT x.value, x.unit, x.min, x.max, x.above,"
                           " x.below FROM measurements x WHERE") +
                   missed + " ORDER BY x.seq LIMIT 1) m ON true"
             : std::string(" LEFT JOIN measurements m ON m.record_id = t.record_id"
                           " AND m.test_number = t.number AND m.seq = (SELECT min(x.seq)"
                           " FROM measurements x WHERE") +
                   missed + ")") +
        and_where(filter, params) + "t.verdict IN " + failed_verdicts +
        " GROUP BY t.name, t.reason, m.value, m.unit, m.min, m.max, m.above, m.below";
    std::map<std::pair<std::string, std::string>, size_t> counts;
    for (const Row& row : db.query(sql, params)) {
        Measurement m;
        m.value = maybe(row[2]);
        m.unit = row[3].value_or("");
        m.limits.min = maybe(row[4]);
        m.limits.max = maybe(row[5]);
        m.limits.above = maybe(row[6]);
        m.limits.below = maybe(row[7]);
        m.met = false;
        counts[{*row[0], failure_mode(*row[1], m.value ? &m : nullptr)}] += whole(row[8]);
    }
    std::vector<FailureMode> out;
    for (const auto& [key, count] : counts) {
        out.push_back({key.first, key.second, count});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FailureMode& a, const FailureMode& b) { return a.count > b.count; });
    return out;
}

// Each board's first record (as the filter picks the records), as a table `f` (id, start_time,
// failing) for the queries below.
std::string first_records(const Filter& filter, std::vector<Value>& params) {
    return "WITH f AS (SELECT id, start_time, failing FROM (SELECT r.id AS id,"
           " r.start_time AS start_time, r.failing AS failing, row_number() OVER (PARTITION BY"
           " r.board ORDER BY r.start_time, r.id) AS k FROM records r" +
           filter_where(filter, params) + ") s WHERE k = 1) ";
}

// The first records of the boards in the temporary table `touched`, as they are marked.
constexpr const char* touched_first_records =
    "WITH f AS (SELECT id, start_time, failing FROM records r WHERE r.is_first = 1"
    " AND r.board IN (SELECT board FROM touched)) ";

// A bin's width: 1, 2 or 5 times a power of ten, wide enough for `bins` bins over `span`.
double bin_width(double span, size_t bins, bool whole_numbers) {
    const double rough = std::max(span, 1e-9) / static_cast<double>(bins);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double width = power;
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * power >= rough) {
            width = step * power;
            break;
        }
    }
    return whole_numbers ? std::max(1.0, std::round(width)) : width;
}

// One value of one measurement of one test with one set of limits, and the boards whose first
// record read it.
struct ReadingCount {
    std::string test, name, unit;
    long long number = 0; // the test's number in the plan
    std::optional<double> min, max, above, below;
    double value = 0;
    bool met = false;
    long long boards = 0;

    auto key() const {
        return std::make_tuple(test, name, unit, min, max, above, below, value, met);
    }
};

using ReadingKey = decltype(ReadingCount().key());

// first_readings' columns, in the order reading_of() reads them.
constexpr const char* kept_reading_columns =
    "test, test_number, name, unit, min, max, above, below, value, met, boards";

constexpr const char* reading_columns =
    "t.name, min(m.test_number), m.name, m.unit, m.min, m.max, m.above, m.below, m.value, m.met,"
    " count(*)";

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

// The readings with limits (not a satellite's or a touch sample's) of the records `f` (given
// by `with`), counted by value: as many rows as there are different readings.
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
    for (const Row& row :
         db.query(with + "SELECT substr(f.start_time, 1, 13), count(*), sum(CASE WHEN f.failing"
                         " = 0 THEN 1 ELSE 0 END) FROM f GROUP BY 1",
                  params)) {
        out.push_back({*row[0], whole(row[1]), whole(row[2])});
    }
    return out;
}

// Each measurement's distribution against its limits, from its readings counted by value.
std::vector<Distribution> distributions(std::vector<ReadingCount> counts) {
    // One distribution a test, measurement, unit and set of limits, in the plan's order.
    using Key = std::tuple<std::string, std::string, std::string, std::optional<double>,
                           std::optional<double>, std::optional<double>, std::optional<double>>;
    std::map<Key, std::vector<const ReadingCount*>> found;
    std::map<Key, long long> first_number;
    for (const ReadingCount& c : counts) {
        const Key key{c.test, c.name, c.unit, c.min, c.max, c.above, c.below};
        found[key].push_back(&c);
        auto [at, fresh] = first_number.emplace(key, c.number);
        if (!fresh) {
            at->second = std::min(at->second, c.number);
        }
    }
    std::vector<std::pair<long long, const Key*>> order;
    for (const auto& [key, readings] : found) {
        order.emplace_back(first_number[key], &key);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Distribution> out;
    for (const auto& [number, key] : order) {
        if (out.size() == most_distributions) {
            break;
        }
        const std::vector<const ReadingCount*>& readings = found[*key];
        Distribution d;
        const auto& [test, name, unit, min, max, above, below] = *key;
        d.test = test;
        d.name = name;
        d.unit = unit;
        d.limits.min = min;
        d.limits.max = max;
        d.limits.above = above;
        d.limits.below = below;
        d.lowest = readings.front()->value;
        d.highest = d.lowest;
        for (const ReadingCount* c : readings) {
            d.boards += static_cast<size_t>(c->boards);
            d.lowest = std::min(d.lowest, c->value);
            d.highest = std::max(d.highest, c->value);
            d.whole = d.whole && c->value == std::round(c->value);
        }
        // The bins cover the readings and the limits.
        double lo = d.lowest, hi = d.highest;
        for (const auto& l : {min, max, above, below}) {
            if (l) {
                lo = std::min(lo, *l);
                hi = std::max(hi, *l);
            }
        }
        const double width = bin_width(hi - lo, histogram_bins, d.whole);
        const double start = std::floor(lo / width) * width;
        const size_t bins = static_cast<size_t>(std::floor((hi - start) / width)) + 1;
        for (size_t i = 0; i < bins; ++i) {
            d.bins.push_back({start + width * static_cast<double>(i),
                              start + width * static_cast<double>(i + 1), 0, 0});
        }
        for (const ReadingCount* c : readings) {
            const double at = std::max(0.0, std::floor((c->value - start) / width));
            Bin& b = d.bins[std::min(static_cast<size_t>(at), bins - 1)];
            (c->met ? b.met : b.missed) += static_cast<size_t>(c->boards);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// The latest `most` points; true when there were more.
bool latest(std::vector<TrendPoint>& points, size_t most) {
    if (points.size() <= most) {
        return false;
    }
    points.erase(points.begin(), points.end() - static_cast<long>(most));
    return true;
}

} // namespace

std::string failure_mode(const std::string& reason, const Measurement* missed) {
    const std::vector<Token> tokens = numbers(reason);
    const Limits& l = missed ? missed->limits : Limits();
    if (missed && missed->value && (l.min || l.max || l.above || l.below)) {
        const std::string limit = side(*missed->value, l);
        if (limit.empty()) {
            return reason;
        }
        // The reading is the last number of its value that is not an end of a range.
        for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
            if (!t->in_range && same(t->value, *missed->value)) {
                return replaced(reason, *t, limit);
            }
        }
        return reason;
    }
    // No measurement with limits to go by (a version 1 record's readings have none): a number
    // beside "A..B" outside it is the reading.
    const auto low = std::find_if(tokens.begin(), tokens.end(),
                                  [](const Token& t) { return t.in_range; });
    if (low == tokens.end() || low + 1 == tokens.end() || !(low + 1)->in_range) {
        return reason;
    }
    const Token& high = *(low + 1);
    for (const Token& t : tokens) {
        if (t.in_range) {
            continue;
        }
        if (t.value < low->value) {
            return replaced(reason, t, "<" + reason.substr(low->at, low->size));
        }
        if (t.value > high.value) {
            return replaced(reason, t, ">" + reason.substr(high.at, high.size));
        }
    }
    return reason;
}

void refresh_glance_summaries(Database& db) {
    // What the touched boards' first records add, as they were marked before (taken away) and
    // as they are now (added).
    std::map<ReadingKey, ReadingCount> readings;
    std::map<std::string, std::pair<long long, long long>> hours; // boards, first pass
    const auto tally = [&](long long sign) {
        for (const ReadingCount& c : count_readings(db, touched_first_records, {})) {
            auto [at, fresh] = readings.emplace(c.key(), c);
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
    tally(-1);
    db.exec("UPDATE records SET is_first = CASE WHEN id = (SELECT e.id FROM records e"
            " WHERE e.board = records.board ORDER BY e.start_time, e.id LIMIT 1) THEN 1 ELSE 0"
            " END WHERE board IN (SELECT board FROM touched)");
    tally(1);
    for (const auto& [hour, change] : hours) {
        if (change.first != 0 || change.second != 0) {
            db.run("INSERT INTO first_hours (start_hour, boards, first_pass) VALUES (?, ?, ?)"
                   " ON CONFLICT (start_hour) DO UPDATE SET boards = first_hours.boards +"
                   " excluded.boards, first_pass = first_hours.first_pass + excluded.first_pass",
                   {hour, std::to_string(change.first), std::to_string(change.second)});
        }
    }
    db.exec("DELETE FROM first_hours WHERE boards <= 0");
    if (std::all_of(readings.begin(), readings.end(),
                    [](const auto& r) { return r.second.boards == 0; })) {
        return;
    }
    // The counts are few (one a different reading): they are written anew.
    for (const Row& row : db.query("SELECT " + std::string(kept_reading_columns) +
                                       " FROM first_readings",
                                   {})) {
        const ReadingCount kept = reading_of(row);
        auto [at, fresh] = readings.emplace(kept.key(), kept);
        if (!fresh) {
            at->second.boards += kept.boards;
            at->second.number = std::min(at->second.number, kept.number);
        }
    }
    db.exec("DELETE FROM first_readings");
    std::vector<Value> rows;
    for (const auto& [key, c] : readings) {
        if (c.boards > 0) {
            rows.insert(rows.end(), {c.test, std::to_string(c.number), c.name, c.unit,
                                     optional_number(c.min), optional_number(c.max),
                                     optional_number(c.above), optional_number(c.below),
                                     number_text(c.value), c.met ? "1" : "0",
                                     std::to_string(c.boards)});
        }
    }
    insert_rows(db,
                std::string("INSERT INTO first_readings (") + kept_reading_columns + ")", 11,
                rows);
}

Glance load_glance(Database& db, const Filter& filter) {
    Glance g;
    g.modes = failure_modes(db, filter);
    if (filter.empty()) {
        // Every board: the sums kept as records were added.
        std::vector<ReadingCount> counts;
        for (const Row& row : db.query("SELECT " + std::string(kept_reading_columns) +
                                           " FROM first_readings",
                                       {})) {
            counts.push_back(reading_of(row));
        }
        g.distributions = distributions(std::move(counts));
        for (const Row& row : db.query("SELECT start_hour, boards, first_pass FROM first_hours", {})) {
            g.by_hour.push_back({*row[0], whole(row[1]), whole(row[2])});
        }
    } else {
        std::vector<Value> params;
        const std::string with = first_records(filter, params);
        g.distributions = distributions(count_readings(db, with, params));
        g.by_hour = count_hours(db, with, params);
    }
    std::sort(g.by_hour.begin(), g.by_hour.end(),
              [](const TrendPoint& a, const TrendPoint& b) { return a.when < b.when; });
    for (const TrendPoint& h : g.by_hour) {
        if (g.by_day.empty() || g.by_day.back().when != h.when.substr(0, 10)) {
            g.by_day.push_back({h.when.substr(0, 10), 0, 0});
        }
        g.by_day.back().boards += h.boards;
        g.by_day.back().first_pass += h.first_pass;
    }
    g.earlier_hours = latest(g.by_hour, trend_hours);
    g.earlier_days = latest(g.by_day, trend_days);
    return g;
}

} // namespace report
