#include "overview.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace report {

namespace {

bool record_failed(const RecordRow& r) {
    return std::any_of(r.tests.begin(), r.tests.end(), [](const TestRow& t) { return t.failed(); });
}

// The yield of the records `in` picks, each board's first and last of them.
template <typename Pick>
Yield yield_of(const std::vector<RecordRow>& rows, Pick in) {
    Yield y;
    for (size_t i = 0; i < rows.size();) {
        size_t end = i;
        const RecordRow* first = nullptr;
        const RecordRow* last = nullptr;
        for (; end < rows.size() && rows[end].board == rows[i].board; ++end) {
            if (in(rows[end])) {
                first = first ? first : &rows[end];
                last = &rows[end];
            }
        }
        if (first) {
            ++y.boards;
            y.first_pass += !record_failed(*first);
            y.final_pass += !record_failed(*last);
        }
        i = end;
    }
    return y;
}

// Each board's first and last verdict of one test, where it ran (was not skipped).
Yield test_yield(const std::vector<RecordRow>& rows, const std::string& test) {
    Yield y;
    for (size_t i = 0; i < rows.size();) {
        const TestRow* first = nullptr;
        const TestRow* last = nullptr;
        size_t end = i;
        for (; end < rows.size() && rows[end].board == rows[i].board; ++end) {
            for (const TestRow& t : rows[end].tests) {
                if (t.name == test && t.verdict != "skip") {
                    first = first ? first : &t;
                    last = &t;
                }
            }
        }
        if (first) {
            ++y.boards;
            y.first_pass += !first->failed();
            y.final_pass += !last->failed();
        }
        i = end;
    }
    return y;
}

template <typename Key>
std::vector<Group> groups(const std::vector<RecordRow>& rows, Key key) {
    std::map<std::string, size_t> counts;
    for (const RecordRow& r : rows) {
        ++counts[key(r)];
    }
    std::vector<Group> out;
    for (const auto& [name, count] : counts) {
        Group g;
        g.name = name;
        g.records = count;
        g.yield = yield_of(rows, [&](const RecordRow& r) { return key(r) == name; });
        out.push_back(std::move(g));
    }
    return out;
}

} // namespace

std::string percent(size_t part, size_t whole) {
    if (whole == 0) {
        return "-";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) /
                                                   static_cast<double>(whole));
    return text;
}

Overview make_overview(const std::vector<RecordRow>& rows) {
    Overview o;
    o.records = rows.size();
    o.overall = yield_of(rows, [](const RecordRow&) { return true; });
    o.retests = rows.size() - o.overall.boards;

    // Tests in the order of their number where they first appear.
    std::map<std::string, int> order;
    std::map<std::pair<std::string, std::string>, size_t> reasons;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i].board == rows[i - 1].board &&
            (i < 2 || rows[i - 2].board != rows[i].board)) {
            ++o.boards_retested;
        }
        for (const TestRow& t : rows[i].tests) {
            order.emplace(t.name, t.number);
            o.attempts_again += t.attempts > 1 ? static_cast<size_t>(t.attempts - 1) : 0;
            if (t.failed()) {
                ++reasons[{t.name, t.reason}];
            }
        }
    }
    std::vector<std::pair<int, std::string>> names;
    for (const auto& [name, number] : order) {
        names.emplace_back(number, name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& [number, name] : names) {
        Group g;
        g.name = name;
        g.yield = test_yield(rows, name);
        for (const RecordRow& r : rows) {
            for (const TestRow& t : r.tests) {
                g.records += t.name == name && t.verdict != "skip";
            }
        }
        o.tests.push_back(std::move(g));
    }
    for (const auto& [key, count] : reasons) {
        o.reasons.push_back({key.first, key.second, count});
    }
    std::stable_sort(o.reasons.begin(), o.reasons.end(),
                     [](const Reason& a, const Reason& b) { return a.count > b.count; });

    o.stations = groups(rows, [](const RecordRow& r) { return r.station; });
    o.days = groups(rows, [](const RecordRow& r) { return r.start.substr(0, 10); });

    for (size_t i = 0, first = 0; i < rows.size(); ++i) {
        const RecordRow& r = rows[i];
        if (i > 0 && rows[i - 1].board != r.board) {
            first = i;
        }
        const bool last_of_board = i + 1 == rows.size() || rows[i + 1].board != r.board;
        if (!last_of_board || !record_failed(r)) {
            continue;
        }
        FailedBoard b;
        b.board = r.board;
        for (size_t k = first; k <= i; ++k) {
            Attempt a;
            a.station = rows[k].station;
            a.start = rows[k].start;
            for (const TestRow& t : rows[k].tests) {
                if (t.failed()) {
                    a.failures.emplace_back(t.name, t.reason);
                }
            }
            b.history.push_back(std::move(a));
        }
        o.failed_boards.push_back(std::move(b));
    }
    return o;
}

} // namespace report
