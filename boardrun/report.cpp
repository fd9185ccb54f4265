#include "report.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace run {

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string size_text(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

// The length of the UTF-8 sequence at the start of `text` (1 to 4), or 0 when it is not one.
size_t utf8_length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(0);
    size_t length = 0;
    unsigned value = 0;
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        value = c & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    return length;
}

} // namespace

std::string clean(std::string_view text) {
    while (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t length = utf8_length(text);
        const unsigned char c = static_cast<unsigned char>(text[0]);
        // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (c == '\t') {
            out += ' ';
        } else if (length == 0 || c < 0x20 || c == 0x7F || c1) {
            out += '?';
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

Line left_out_line(Stream stream, double time, const LeftOut& left_out) {
    Line line;
    line.time = time;
    line.stream = stream;
    line.text = "... " + std::to_string(left_out.lines) + " lines (" + size_text(left_out.bytes) +
                ") of " + (stream == Stream::out ? "standard output" : "standard error") +
                " left out ...";
    line.gap = true;
    return line;
}

std::string ktap_header(size_t count) {
    return "KTAP version 1\n1.." + std::to_string(count) + "\n";
}

std::string ktap_result(size_t number, const Record& record) {
    std::string out;
    for (const std::string& note : record.notes) {
        out += "# " + clean(note) + "\n";
    }
    for (const Line& line : record.lines) {
        out += "# " + clean(line.text) + (line.cut ? " [cut]\n" : "\n");
    }
    if (record.output_held) {
        out += "# the output stayed open after the test ended (a process that left its group "
               "held it): not waited for\n";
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

std::string ktap_totals(const std::vector<Record>& records) {
    const Totals t = totals(records);
    return "# Totals: pass:" + std::to_string(t.passed) +
           " fail:" + std::to_string(t.failed - t.errors) +
           " xfail:0 xpass:0 skip:" + std::to_string(t.skipped) +
           " error:" + std::to_string(t.errors) + "\n";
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
            t.errors += r.verdict == Verdict::error;
        }
    }
    return t;
}

namespace {

using Json = nlohmann::ordered_json;

Json stream_json(const LeftOut& left_out) {
    return {{"bytes", left_out.bytes}, {"lines", left_out.lines}};
}

// One test's entry in the record.
Json test_json(size_t number, const Record& r) {
    Json lines = Json::array();
    for (const Line& line : r.lines) {
        if (line.gap) {
            continue; // counted in left_out
        }
        Json entry = {{"time", line.time},
                      {"stream", line.stream == Stream::out ? "stdout" : "stderr"},
                      {"text", line.text}};
        if (line.cut) {
            entry["cut"] = true;
        }
        lines.push_back(std::move(entry));
    }
    Json values = Json::object();
    for (const auto& [name, value] : r.values) {
        values[name] = value;
    }
    const PlanEntry& entry = *r.entry;
    Json settings = {{"timeout", entry.timeout}, {"retries", entry.retries}};
    for (size_t i = 0; entry.test->settings[i].name; ++i) {
        const Setting& s = entry.test->settings[i];
        settings[s.name] = s.kind == Setting::Kind::usb_id ? Json(entry.texts[i])
                           : s.kind == Setting::Kind::count
                               ? Json(static_cast<long>(entry.numbers[i]))
                               : Json(entry.numbers[i]);
    }
    return {{"number", number},
            {"name", r.entry->test->name},
            {"verdict", verdict_name(r.verdict)},
            {"reason", r.reason},
            {"status", r.status ? Json(*r.status) : Json(nullptr)},
            {"attempts", r.attempts},
            {"duration", r.duration},
            {"lines", std::move(lines)},
            {"left_out",
             {{"stdout", stream_json(r.left_out[0])}, {"stderr", stream_json(r.left_out[1])}}},
            {"output_held", r.output_held},
            {"settings", std::move(settings)},
            {"values", std::move(values)}};
}

} // namespace

std::string json_report(const std::string& boardtest, const std::vector<Record>& records) {
    Json tests = Json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        tests.push_back(test_json(i + 1, records[i]));
    }
    const Totals t = totals(records);
    const Json report = {
        {"version", 1},       {"boardtest", boardtest}, {"tests", std::move(tests)},
        {"passed", t.passed}, {"failed", t.failed},     {"skipped", t.skipped}};
    // Bytes that are not UTF-8 (noise on a serial line) are replaced, not refused.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace run
