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

// A number as SQL's text of it, to the last bit.
std::string exact(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

constexpr const char* failed_verdicts = "('fail', 'timeout', 'error')";

std::string and_where(const Filter& filter, std::vector<Value>& params) {
    const std::string w = filter_where(filter, params);
    return w.empty() ? " WHERE " : w + " AND ";
}

std::vector<FailureMode> failure_modes(Database& db, const Filter& filter) {
    std::vector<Value> params;
    const std::string sql =
        "SELECT t.name, t.reason, m.value, m.unit, m.min, m.max, m.above, m.below, count(*)"
        " FROM tests t JOIN records r ON r.id = t.record_id"
        " LEFT JOIN measurements m ON m.record_id = t.record_id AND m.test_number = t.number"
        " AND m.seq = (SELECT min(x.seq) FROM measurements x WHERE x.record_id = t.record_id"
        " AND x.test_number = t.number AND x.met = 0 AND x.value IS NOT NULL"
        " AND x.prn IS NULL AND x.sample IS NULL)" +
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

// Each board's first reading of each measurement that has limits (one number, not one of a
// test's items), as a table `f` for the queries below.
std::string first_readings(const Filter& filter, std::vector<Value>& params) {
    return "WITH f AS (SELECT t.number AS number, t.name AS test, m.name AS name, m.unit AS unit,"
           " m.min AS lo, m.max AS hi, m.above AS ab, m.below AS be, m.value AS value,"
           " m.met AS met, row_number() OVER (PARTITION BY r.board, t.name, m.name"
           " ORDER BY r.start_time, r.id) AS k"
           " FROM measurements m JOIN records r ON r.id = m.record_id"
           " JOIN tests t ON t.record_id = m.record_id AND t.number = m.test_number" +
           and_where(filter, params) +
           "m.value IS NOT NULL AND m.prn IS NULL AND m.sample IS NULL AND (m.min IS NOT NULL"
           " OR m.max IS NOT NULL OR m.above IS NOT NULL OR m.below IS NOT NULL)) ";
}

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

std::vector<Distribution> distributions(Database& db, const Filter& filter) {
    std::vector<Value> params;
    const std::string with = first_readings(filter, params);
    std::vector<std::pair<int, Distribution>> found;
    // The limits to the last bit, to pick each distribution's readings by them below.
    auto limit = [&](const char* column) {
        return db.postgres() ? std::string(column)
                             : "CASE WHEN " + std::string(column) + " IS NULL THEN NULL ELSE printf('%.17g', " +
                                   column + ") END";
    };
    for (const Row& row : db.query(
             with + "SELECT min(number), test, name, unit, " + limit("lo") + ", " + limit("hi") +
                 ", " + limit("ab") + ", " + limit("be") + ", count(*), min(value),"
                    " max(value), sum(CASE WHEN value = round(value) THEN 0 ELSE 1 END)"
                    " FROM f WHERE k = 1 GROUP BY test, name, unit, lo, hi, ab, be",
             params)) {
        Distribution d;
        d.test = *row[1];
        d.name = *row[2];
        d.unit = *row[3];
        d.limits.min = maybe(row[4]);
        d.limits.max = maybe(row[5]);
        d.limits.above = maybe(row[6]);
        d.limits.below = maybe(row[7]);
        d.boards = whole(row[8]);
        d.lowest = real(row[9]);
        d.highest = real(row[10]);
        d.whole = whole(row[11]) == 0;
        found.emplace_back(std::atoi(row[0]->c_str()), std::move(d));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.test, a.second.name, a.second.boards) <
               std::tie(b.first, b.second.test, b.second.name, b.second.boards);
    });
    std::vector<Distribution> out;
    for (auto& [number, d] : found) {
        if (out.size() == most_distributions) {
            break;
        }
        // The bins cover the readings and the limits.
        double lo = d.lowest, hi = d.highest;
        for (const auto& l : {d.limits.min, d.limits.max, d.limits.above, d.limits.below}) {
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
        std::vector<Value> p;
        std::string sql = first_readings(filter, p) + "SELECT " +
                          (db.postgres() ? "floor((value - CAST(? AS DOUBLE PRECISION)) / CAST(? AS DOUBLE PRECISION))"
                                         : "CAST((value - CAST(? AS REAL)) / CAST(? AS REAL) AS INTEGER)") +
                          ", met, count(*) FROM f WHERE k = 1 AND test = ? AND name = ?"
                          " AND unit = ?";
        p.insert(p.end(), {exact(start), exact(width), d.test, d.name,
                           d.unit});
        const std::pair<const char*, const std::optional<double>*> limits[] = {
            {"lo", &d.limits.min}, {"hi", &d.limits.max}, {"ab", &d.limits.above},
            {"be", &d.limits.below}};
        for (const auto& [column, limit] : limits) {
            if (*limit) {
                sql += std::string(" AND ") + column + " = CAST(? AS DOUBLE PRECISION)";
                p.emplace_back(exact(**limit));
            } else {
                sql += std::string(" AND ") + column + " IS NULL";
            }
        }
        sql += " GROUP BY 1, 2";
        for (const Row& row : db.query(sql, p)) {
            const double at = std::max(0.0, real(row[0]));
            Bin& b = d.bins[std::min(static_cast<size_t>(at), bins - 1)];
            (row[1] && *row[1] == "1" ? b.met : b.missed) += whole(row[2]);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// The boards first tested in each hour (`size` 13: 2026-12-14T08) or day (10), the latest
// `most`; true when there were more.
bool trend(Database& db, const Filter& filter, size_t size, size_t most,
           std::vector<TrendPoint>& out) {
    std::vector<Value> params;
    const std::string w = filter_where(filter, params);
    const std::string sql =
        "WITH f AS (SELECT r.id AS id, r.start_time AS start_time, row_number() OVER (PARTITION"
        " BY r.board ORDER BY r.start_time, r.id) AS k FROM records r" +
        w + ") SELECT substr(f.start_time, 1, " + std::to_string(size) +
        "), count(*), sum(CASE WHEN EXISTS (SELECT 1 FROM tests t WHERE t.record_id = f.id AND"
        " t.verdict IN " + failed_verdicts + ") THEN 0 ELSE 1 END) FROM f WHERE k = 1"
        " GROUP BY 1 ORDER BY 1 DESC LIMIT " + std::to_string(most + 1);
    for (const Row& row : db.query(sql, params)) {
        out.push_back({*row[0], whole(row[1]), whole(row[2])});
    }
    const bool more = out.size() > most;
    out.resize(std::min(out.size(), most));
    std::reverse(out.begin(), out.end());
    return more;
}

} // namespace

std::string failure_mode(const std::string& reason, const Measurement* missed) {
    const std::vector<Token> tokens = numbers(reason);
    if (missed && missed->value) {
        const std::string limit = side(*missed->value, missed->limits);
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
    // No measurement to go by: a number beside "A..B" outside it is the reading.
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

Glance load_glance(Database& db, const Filter& filter) {
    Glance g;
    g.modes = failure_modes(db, filter);
    g.distributions = distributions(db, filter);
    g.earlier_hours = trend(db, filter, 13, trend_hours, g.by_hour);
    g.earlier_days = trend(db, filter, 10, trend_days, g.by_day);
    return g;
}

} // namespace report
