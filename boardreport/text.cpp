#include "text.hpp"

#include "charts.hpp"
#include "html.hpp"

#include <cstdio>

namespace report {

namespace {

std::string attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + escape(value) + "\"";
}

std::string yield_line(const char* what, const Yield& y) {
    char line[256];
    std::snprintf(line, sizeof line, "%-12s %6zu boards  first pass %6s (%zu)  final %6s (%zu)\n",
                  what, y.boards, percent(y.first_pass, y.boards).c_str(), y.first_pass,
                  percent(y.final_pass, y.boards).c_str(), y.final_pass);
    return line;
}

} // namespace

std::string junit_xml(const std::vector<Record>& records) {
    size_t tests = 0, failures = 0, skipped = 0;
    std::string suites;
    for (const Record& r : records) {
        size_t f = 0, s = 0;
        double seconds = 0;
        std::string cases;
        for (const TestResult& t : r.tests) {
            seconds += t.duration;
            cases += "    <testcase" + attribute("classname", "boardrun." + r.board()) +
                     attribute("name", t.name) + attribute("time", number(t.duration)) + ">\n";
            if (t.failed()) {
                ++f;
                cases += "      <failure" + attribute("type", t.verdict) +
                         attribute("message", t.reason) + "/>\n";
            } else if (t.verdict == "skip") {
                ++s;
                cases += "      <skipped" + attribute("message", t.reason) + "/>\n";
            }
            std::string out, err;
            for (const Line& line : t.lines) {
                (line.err ? err : out) += escape(line.text) + "\n";
            }
            if (!out.empty()) {
                cases += "      <system-out>" + out + "</system-out>\n";
            }
            if (!err.empty()) {
                cases += "      <system-err>" + err + "</system-err>\n";
            }
            cases += "    </testcase>\n";
        }
        tests += r.tests.size();
        failures += f;
        skipped += s;
        suites += "  <testsuite" + attribute("name", r.board()) + attribute("id", r.id) +
                  attribute("hostname", r.station) + attribute("timestamp", r.start) +
                  attribute("tests", std::to_string(r.tests.size())) +
                  attribute("failures", std::to_string(f)) + attribute("errors", "0") +
                  attribute("skipped", std::to_string(s)) + attribute("time", number(seconds)) +
                  ">\n" + cases + "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
           attribute("name", "boardrun") + attribute("tests", std::to_string(tests)) +
           attribute("failures", std::to_string(failures)) +
           attribute("skipped", std::to_string(skipped)) + ">\n" + suites + "</testsuites>\n";
}

std::string summary_text(const Overview& o, const std::string& filters) {
    std::string out = "Board test summary: " + filters + "\n";
    char line[512];
    std::snprintf(line, sizeof line,
                  "%zu boards, %zu records, %zu retests (%zu boards), %zu tests run again\n\n",
                  o.overall.boards, o.records, o.retests, o.boards_retested, o.attempts_again);
    out += line;
    out += yield_line("overall", o.overall);
    for (const Group& g : o.tests) {
        out += yield_line(g.name.c_str(), g.yield);
    }
    out += failure_modes_text(o.glance);
    if (!o.reasons.empty()) {
        out += "\nFailure reasons:\n";
        size_t shown = 0;
        for (const Reason& r : o.reasons) {
            if (++shown > 20) {
                std::snprintf(line, sizeof line, "  ... %zu more\n", o.reasons.size() - 20);
                out += line;
                break;
            }
            std::snprintf(line, sizeof line, "%6zu  %s: %s\n", r.count, r.test.c_str(),
                          r.reason.c_str());
            out += line;
        }
    }
    out += "\nBy station:\n";
    for (const Group& g : o.stations) {
        out += "  " + yield_line(g.name.c_str(), g.yield);
    }
    out += "\nBy day (UTC):\n";
    for (const Group& g : o.days) {
        out += "  " + yield_line(g.name.c_str(), g.yield);
    }
    if (!o.failed_boards.empty()) {
        out += "\nFailed boards:\n";
        for (const FailedBoard& b : o.failed_boards) {
            const Attempt& last = b.history.back();
            std::string tests;
            for (const auto& [test, reason] : last.failures) {
                tests += (tests.empty() ? "" : ", ") + test;
            }
            out += "  " + b.board + " (" + last.station + ", " + last.start + "): " + tests + "\n";
        }
    }
    return out;
}

} // namespace report
