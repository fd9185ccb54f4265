/*
 * Writes finished test records in two forms: KTAP text, one header and then a block per test, and
 * a single JSON document for the whole run. Both read the same records, but the KTAP side passes
 * captured text through clean to keep each diagnostic on one line, while the JSON side stores it
 * as captured. The JSON holds neither the notes nor the operator's answer; it adds the
 * measurements and the totals. Every record must point to its plan entry, as the test's name is
 * read through it.
 */
#include "report.hpp"

#include "measure.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace run {

namespace {

// A line fit for a TAP reader: no carriage return at its end, control characters shown as '?'.
std::string clean(std::string_view text) {
    // Only carriage returns at the end are dropped; one in the middle becomes '?' below.
    while (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into question marks. A newline becomes '?', so a text cannot start a
        // second output line.
        out += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c;
    }
    return out;
}

// The %g format drops trailing zeros: 30.0 gives "30" and 1.5 gives "1.5".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace

std::string ktap_header(size_t count) {
    return "KTAP version 1\n1.." + std::to_string(count) + "\n";
}

// Diagnostics come before the result line they belong to, in the order notes, captured lines,
// answer. The returned text ends with a newline, so blocks can be written one after another.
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
    // A skipped test is "ok" in TAP; the SKIP directive after the name tells it from a pass.
    const bool ok = record.verdict == Verdict::pass || record.verdict == Verdict::skip;
    out += (ok ? "ok " : "not ok ") + std::to_string(number) + " " + record.entry->test->name;
    if (record.verdict == Verdict::skip) {
        out += " # SKIP " + clean(record.reason);
    } else if (record.verdict == Verdict::timeout) {
        // Timeout has its own branch ahead of the general failure, so the line shows the entry's
        // limit and not the record's reason.
        out += " # TIMEOUT " + seconds_text(record.entry->timeout) + " seconds";
    } else if (!ok) {
        out += " # " + clean(record.reason);
    }
    return out + "\n";
}

// Each record lands in exactly one count, so the three add up to the number of records.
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

std::string json_report(const RunInfo& run, const std::string& boardtest,
                        const std::vector<Record>& records) {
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
            // A name that occurs twice keeps its first place in the object and takes the last
            // value.
            values[name] = value;
        }
        Json measured = Json::array();
        for (const Measurement& m : measurements(r)) {
            Json j = {{"name", m.name}};
            // A number when the measurement has one, otherwise its text, so readers must expect
            // both types here.
            j["value"] = m.value ? Json(*m.value) : Json(m.text);
            j["unit"] = m.unit;
            // Holds just the limits that are set; with none, the "limits" key is left out instead
            // of being written empty.
            Json limits = Json::object();
            for (const auto& [key, limit] : {std::pair{"min", m.min}, {"max", m.max},
                                             {"above", m.above}}) {
                if (limit) {
                    limits[key] = *limit;
                }
            }
            if (m.expect) {
                limits["expect"] = *m.expect;
            }
            if (!limits.empty()) {
                j["limits"] = std::move(limits);
            }
            j["met"] = m.met;
            if (m.prn) {
                j["prn"] = *m.prn;
            }
            if (m.sample) {
                j["sample"] = *m.sample;
            }
            measured.push_back(std::move(j));
        }
        // Numbers start at 1 in record order. The status is null when the test did not exit, which
        // keeps it apart from exit status 0.
        tests.push_back({{"number", ++number},
                         {"name", r.entry->test->name},
                         {"verdict", verdict_name(r.verdict)},
                         {"reason", r.reason},
                         {"status", r.status ? Json(*r.status) : Json(nullptr)},
                         {"attempts", r.attempts},
                         {"duration", r.duration},
                         {"lines", std::move(lines)},
                         {"values", std::move(values)},
                         {"measurements", std::move(measured)}});
    }
    const Totals t = totals(records);
    // An empty device id is written as null. The list of tests is moved in, so it must not be used
    // after this.
    const Json report = {{"version", 2},
                         {"id", run.id},
                         {"dut", run.dut.empty() ? Json(nullptr) : Json(run.dut)},
                         {"station", run.station},
                         {"start", run.start},
                         {"end", run.end},
                         {"boardtest", boardtest},
                         {"boardtest_version", run.boardtest_version},
                         {"boardrun_version", run.boardrun_version},
                         {"tests", std::move(tests)},
                         {"passed", t.passed},
                         {"failed", t.failed},
                         {"skipped", t.skipped}};
    // Bytes that are not UTF-8 (noise on a serial line) are replaced, not refused.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace run
