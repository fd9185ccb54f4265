#include "report.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace run {

namespace {

// A line fit for a TAP reader: no carriage return at its end, control characters shown as '?'.
std::string clean(std::string_view text) {
    while (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c;
    }
    return out;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace

std::string ktap_header(size_t count) {
    return "KTAP version 1\n1.." + std::to_string(count) + "\n";
}

std::string ktap_result(size_t number, const Record& record) {
    std::string out;
    for (const std::string& note : record.notes) {
        out += "# " + clean(note) + "\n";
    }
    for (const Line& line : record.lines) {
        out += "# " + clean(line.text) + "\n";
    }
    if (!record.answer.empty()) {
        out += "# " + clean(record.answer) + "\n";
    }
    const bool ok = record.verdict == Verdict::pass || record.verdict == Verdict::skip;
    out += (ok ? "ok " : "not ok ") + std::to_string(number) + " " + record.entry->test->name;
    if (record.verdict == Verdict::skip) {
        out += " # SKIP " + clean(record.reason);
    } else if (record.verdict == Verdict::timeout) {
        out += " # TIMEOUT " + seconds_text(record.entry->timeout) + " seconds";
    } else if (!ok) {
        out += " # " + clean(record.reason);
    }
    return out + "\n";
}

Totals totals(const std::vector<Record>& records) {
    Totals t;
    for (const Record& r : records) {
        if (r.verdict == Verdict::pass) {
            ++t.passed;
        } else if (r.verdict == Verdict::skip) {
            ++t.skipped;
        } else {
            ++t.failed;
        }
    }
    return t;
}

std::string json_report(const std::string& boardtest, const std::vector<Record>& records) {
    using Json = nlohmann::ordered_json;
    Json tests = Json::array();
    size_t number = 0;
    for (const Record& r : records) {
        Json lines = Json::array();
        for (const Line& line : r.lines) {
            lines.push_back({{"time", line.time},
                             {"stream", line.stream == Stream::out ? "stdout" : "stderr"},
                             {"text", line.text}});
        }
        Json values = Json::object();
        for (const auto& [name, value] : r.values) {
            values[name] = value;
        }
        tests.push_back({{"number", ++number},
                         {"name", r.entry->test->name},
                         {"verdict", verdict_name(r.verdict)},
                         {"reason", r.reason},
                         {"status", r.status ? Json(*r.status) : Json(nullptr)},
                         {"attempts", r.attempts},
                         {"duration", r.duration},
                         {"lines", std::move(lines)},
                         {"values", std::move(values)}});
    }
    const Totals t = totals(records);
    const Json report = {
        {"version", 1},       {"boardtest", boardtest}, {"tests", std::move(tests)},
        {"passed", t.passed}, {"failed", t.failed},     {"skipped", t.skipped}};
    // Bytes that are not UTF-8 (noise on a serial line) are replaced, not refused.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace run
