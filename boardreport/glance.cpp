/*
 * Reduces a line's stored records to the figures of the report's overview: failure modes,
 * histograms and yield trends. The database groups and counts first, and the code here then folds
 * those groups further in ordered maps. Failure modes come from each failed test's reason, in
 * which the reading is found as a number token and swapped for the limit it missed. Distributions
 * and trends come from the kept sums when there is no filter, and otherwise from queries over each
 * board's first record among those the filter picks. Days are added up from sorted hours, so the
 * hours are sorted first and both lists are cut only at the end.
 */
#include "glance.hpp"

#include "markup.hpp"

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

// The cast matters: std::isalnum is undefined for a negative char, which a byte of UTF-8 text can
// be.
bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c));
}

// Finds the numbers that stand by themselves, left to right. Digits inside a word do not count, so
// "CMDQ2" gives nothing, while "2026-12-14" gives 2026, 12 and 14.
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
        // A '-' is a sign only when no letter, digit or underscore stands before it: "at -40"
        // gives -40, but the dashes of a date stay separators.
        if (i > 0 && s[i - 1] == '-' && (i < 2 || !word_char(s[i - 2]))) {
            --t.at;
        }
        while (i < s.size() && digit(s[i])) {
            ++i;
        }
        // A point belongs to the number only when a digit follows, so "3300..4250" stops after
        // 3300 and leaves ".." for the range test below.
        if (i + 1 < s.size() && s[i] == '.' && digit(s[i + 1])) {
            for (++i; i < s.size() && digit(s[i]);) {
                ++i;
            }
        }
        t.size = i - t.at;
        t.value = std::strtod(s.c_str() + t.at, nullptr);
        // Either side of ".." marks the token: in "3300..4250" the first number sees ".." and a
        // digit after it, the second sees ".." and a digit before it. The test on `at` keeps the
        // look back inside the string.
        t.in_range = (s.compare(i, 2, "..") == 0 && i + 2 < s.size() &&
                      (digit(s[i + 2]) || s[i + 2] == '-')) ||
                     (t.at >= 3 && s.compare(t.at - 2, 2, "..") == 0 && digit(s[t.at - 3]));
        out.push_back(t);
    }
    return out;
}

// Equal within a billionth of `a`, or within 1e-9 for small values, since the reason's text and
// the stored value may differ in their last digits.
bool same(double a, double b) {
    return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a));
}

// The limit a reading missed, as the mode shows it ("<3300"); empty when it met them all.
std::string side(double v, const Limits& l) {
    // The limits are tried in this order and the first one missed names the side. `min` and `max`
    // may be met exactly, `above` and `below` may not: 44 against above 44 gives "<=44".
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

// The token's offsets count in the same `reason` it was read from. A text already changed would be
// cut in the wrong place.
std::string replaced(const std::string& reason, const Token& t, const std::string& with) {
    return reason.substr(0, t.at) + with + reason.substr(t.at + t.size);
}

// Gives a clause that one more condition can follow directly, whether or not the filter adds
// conditions of its own.
std::string and_where(const Filter& filter, std::vector<Value>& params) {
    const std::string w = filter_where(filter, params);
    return w.empty() ? " WHERE " : w + " AND ";
}

// The database counts tests by raw reason and first missed reading, then the map joins groups that
// come to the same mode. Two tests at 3100 mV and one at 3050 mV, limits 3300..4250, are two rows
// but one mode "<3300" with count 3.
std::vector<FailureMode> failure_modes(Database& db, const Filter& filter) {
    std::vector<Value> params;
    // Each failed test's first missed reading, through the primary key (PostgreSQL hashed the
    // whole table of measurements for the plain join).
    constexpr const char* missed = " x.record_id = t.record_id AND x.test_number = t.number"
                                   " AND x.met = 0 AND x.value IS NOT NULL AND x.prn IS NULL"
                                   " AND x.sample IS NULL";
    // Both dialects pick the missed reading with the lowest `seq`. The left joins keep a failed
    // test that has no such reading, with NULL in the measurement's columns.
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
        // Without a joined reading the mode is worked out from the text alone, hence the null
        // pointer.
        counts[{*row[0], failure_mode(*row[1], m.value ? &m : nullptr)}] += whole(row[8]);
    }
    std::vector<FailureMode> out;
    for (const auto& [key, count] : counts) {
        out.push_back({key.first, key.second, count});
    }
    // The map hands the modes over by test and mode, and the stable sort keeps that order among
    // equal counts.
    std::stable_sort(out.begin(), out.end(),
                     [](const FailureMode& a, const FailureMode& b) { return a.count > b.count; });
    return out;
}

// Each board's first record (as the filter picks the records), as a table `f` (id, start_time,
// failing) for the queries below.
std::string first_records(const Filter& filter, std::vector<Value>& params) {
    // A tie in start time is settled by `id`, so a board has exactly one row with k = 1. The text
    // goes in front of a query, and its parameters therefore come first.
    return "WITH f AS (SELECT id, start_time, failing FROM (SELECT r.id AS id,"
           " r.start_time AS start_time, r.failing AS failing, row_number() OVER (PARTITION BY"
           " r.board ORDER BY r.start_time, r.id) AS k FROM records r" +
           filter_where(filter, params) + ") s WHERE k = 1) ";
}

// A bin's width: 1, 2 or 5 times a power of ten, wide enough for `bins` bins over `span`.
double bin_width(double span, size_t bins, bool whole_numbers) {
    // The floor of 1e-9 keeps log10 away from zero when all readings are equal. Example: span 950
    // in 20 bins is 47.5 a bin, the power is 10, and the first step wide enough is 50.
    const double rough = std::max(span, 1e-9) / static_cast<double>(bins);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double width = power;
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * power >= rough) {
            width = step * power;
            break;
        }
    }
    // Whole readings get bins at least 1 wide, as narrower ones would stay empty between
    // neighbouring values: a width of 0.2 becomes 1.
    return whole_numbers ? std::max(1.0, std::round(width)) : width;
}

// Each measurement's distribution against its limits, from its readings counted by value.
std::vector<Distribution> distributions(std::vector<ReadingCount> counts) {
    // One distribution a test, measurement, unit and set of limits, in the plan's order.
    using Key = std::tuple<std::string, std::string, std::string, std::optional<double>,
                           std::optional<double>, std::optional<double>, std::optional<double>>;
    // Holds pointers into `counts`, so that vector must not change while this function runs.
    std::map<Key, std::vector<const ReadingCount*>> found;
    std::map<Key, long long> first_number;
    for (const ReadingCount& c : counts) {
        const Key key{c.test, c.name, c.unit, c.min, c.max, c.above, c.below};
        found[key].push_back(&c);
        // A key seen again keeps the smallest test number, which later decides its place.
        auto [at, fresh] = first_number.emplace(key, c.number);
        if (!fresh) {
            at->second = std::min(at->second, c.number);
        }
    }
    // Pointers to the keys stay good because a std::map does not move its nodes. Equal test
    // numbers keep the map's key order.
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
        // A key exists only with a reading, so front() is there. Starting from zero instead would
        // stretch the range to 0.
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
        // `start` is the multiple of the width at or below `lo`, and the extra bin holds `hi` when
        // it falls on an edge. For 3050 to 4250 the width is 100, the start 3000, and there are 12
        // + 1 = 13 bins.
        const double width = bin_width(hi - lo, histogram_bins, d.whole);
        const double start = std::floor(lo / width) * width;
        const size_t bins = static_cast<size_t>(std::floor((hi - start) / width)) + 1;
        for (size_t i = 0; i < bins; ++i) {
            d.bins.push_back({start + width * static_cast<double>(i),
                              start + width * static_cast<double>(i + 1), 0, 0});
        }
        for (const ReadingCount* c : readings) {
            // Both ends are clamped, so that rounding in the division cannot index outside the
            // bins.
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
    // Expects the points oldest first, as it drops them from the front.
    if (points.size() <= most) {
        return false;
    }
    points.erase(points.begin(), points.end() - static_cast<long>(most));
    return true;
}

} // namespace

// Goes by the measurement when it has a value and a numeric limit, and otherwise by a range in the
// text. Whenever the reading cannot be told, the reason comes back unchanged.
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
            // Searching from the end picks the right number when the reading equals the limit: of
            // the two 44s in "above 44 dB-Hz (best CN 44)" the last one becomes "<=44".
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
    // The two ends of a range must be neighbours in the token list; a lone end gives nothing to
    // compare with.
    if (low == tokens.end() || low + 1 == tokens.end() || !(low + 1)->in_range) {
        return reason;
    }
    const Token& high = *(low + 1);
    // The first number outside the range is taken, and the limit is copied as the reason writes
    // it. 3000 beside 3300..4250 becomes "<3300"; 3500 lies inside and stays.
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
    if (filter.empty()) {
        // Every board: the sums kept as records were added.
        g.distributions = distributions(kept_readings(db));
        g.by_hour = kept_hours(db);
    } else {
        std::vector<Value> params;
        // Both queries begin with this same text and so take the same parameters.
        const std::string with = first_records(filter, params);
        g.distributions = distributions(count_readings(db, with, params));
        g.by_hour = count_hours(db, with, params);
    }
    std::sort(g.by_hour.begin(), g.by_hour.end(),
              [](const TrendPoint& a, const TrendPoint& b) { return a.when < b.when; });
    for (const TrendPoint& h : g.by_hour) {
        // Compares with the last day only, which works because the hours are sorted. The first ten
        // characters of `when` are the day.
        if (g.by_day.empty() || g.by_day.back().when != h.when.substr(0, 10)) {
            g.by_day.push_back({h.when.substr(0, 10), 0, 0});
        }
        g.by_day.back().boards += h.boards;
        g.by_day.back().first_pass += h.first_pass;
    }
    // The cut comes after the days are summed. Done earlier, the days would count only the latest
    // 48 hours.
    g.earlier_hours = latest(g.by_hour, trend_hours);
    g.earlier_days = latest(g.by_day, trend_days);
    return g;
}

} // namespace report
