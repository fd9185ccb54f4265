/*
 * Writes records as JUnit XML and an overview as plain text for a terminal. Each output has its
 * own treatment of text that comes from records: the XML side passes it through escape(), the
 * terminal side through terminal_text(). Both build their result in one string, and the XML is put
 * together from the inside out, because an opening tag carries counts known only after its
 * contents have been gone through. The summary cuts its long lists short and says how many entries
 * were left out.
 */
#include "text.hpp"

#include "markup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace report {

namespace {

// The leading space lets calls be chained straight after a tag's name. Only the value is escaped,
// so `name` must already be a valid XML name.
std::string attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + escape(value) + "\"";
}

// Seconds since the epoch of a record's UTC time, with its fraction.
double utc_seconds(const std::string& text) {
    long long whole = 0;
    // An end time that cannot be read becomes 0, so with a readable start junit_xml() gets a
    // negative difference, which it raises to 0.
    if (!parse_utc(text, whole)) {
        return 0;
    }
    double fraction = 0;
    // For 2026-12-14T08:15:30.250Z, 24 characters long, the dot is at index 19 and substr takes 4
    // characters, .250, leaving out the final Z; with the 0 in front this reads as 0.25.
    if (text.size() > 20 && text[19] == '.') {
        fraction = std::atof(("0" + text.substr(19, text.size() - 20)).c_str());
    }
    return static_cast<double>(whole) + fraction;
}

std::string yield_line(const std::string& what, const Yield& y) {
    char figures[160];
    std::snprintf(figures, sizeof figures, " %6zu boards  first pass %6s (%zu)  final %6s (%zu)\n",
                  y.boards, percent(y.first_pass, y.boards).c_str(), y.first_pass,
                  percent(y.final_pass, y.boards).c_str(), y.final_pass);
    // The name stays out of the fixed buffer, so a long one is not cut; it pushes the figures to
    // the right instead. Padding counts bytes, so a name with multi-byte characters gets fewer
    // spaces than its width needs.
    std::string name = terminal_text(what);
    if (name.size() < 12) {
        name.append(12 - name.size(), ' ');
    }
    return name + figures;
}

// The measurement's text stands in when there is no numeric value.
std::string measurement_value(const Measurement& m) {
    std::string v = m.value ? number(*m.value) : m.text;
    return m.unit.empty() ? v : v + " " + m.unit;
}

// A measurement's name as a property: with its satellite or touch sample when it has one.
std::string measurement_name(const Measurement& m) {
    // The suffix keeps apart properties that share a name within one test case: name cn0 with prn
    // 7 becomes "cn0 prn 7". When both are set, prn is used and the sample is not shown.
    if (m.prn) {
        return m.name + " prn " + std::to_string(*m.prn);
    }
    if (m.sample) {
        return m.name + " sample " + std::to_string(*m.sample);
    }
    return m.name;
}

} // namespace

std::string terminal_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // test below would turn every non-ASCII character into question marks.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Line ends are replaced too, so a text stays on its one line of the summary. An escape
        // sequence loses its first byte and the rest stays readable: ESC [31m becomes ?[31m.
        if (c < 0x20 || c == 0x7f) {
            // C0 controls (escape sequences, NUL, line ends) and DEL.
            out += '?';
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F: CSI among them).
            out += '?';
            // Skips the second byte of the pair, so that the two bytes give one question mark and
            // no stray continuation byte is left. Other pairs starting with 0xc2, such as the
            // degree sign (c2 b0), are copied unchanged.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string junit_xml(const std::vector<Record>& records) {
    size_t tests = 0, failures = 0, skipped = 0;
    std::string suites;
    for (const Record& r : records) {
        size_t f = 0, s = 0;
        std::string cases;
        for (const TestResult& t : r.tests) {
            cases += "    <testcase" + attribute("classname", "boardrun." + r.board()) +
                     attribute("name", t.name) + attribute("time", number(t.duration)) + ">\n";
            // Whatever failed() accepts is written as a failure with its verdict as the type. That
            // is why the suite's errors attribute is a fixed 0.
            if (t.failed()) {
                ++f;
                cases += "      <failure" + attribute("type", t.verdict) +
                         attribute("message", t.reason) + "/>\n";
            } else if (t.verdict == "skip") {
                ++s;
                cases += "      <skipped" + attribute("message", t.reason) + "/>\n";
            }
            if (!t.measurements.empty()) {
                cases += "      <properties>\n";
                for (const Measurement& m : t.measurements) {
                    cases += "        <property" + attribute("name", measurement_name(m)) +
                             attribute("value", measurement_value(m)) + "/>\n";
                }
                cases += "      </properties>\n";
            }
            // Splitting the lines by stream keeps the order within each stream but not between the
            // two.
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
        // The suite's time is the run's: from its start to its end (tests may run side by side).
        const double seconds = std::max(0.0, utc_seconds(r.end) - utc_seconds(r.start));
        suites += "  <testsuite" + attribute("name", r.board()) + attribute("id", r.id) +
                  attribute("hostname", r.station) + attribute("timestamp", r.start) +
                  attribute("tests", std::to_string(r.tests.size())) +
                  attribute("failures", std::to_string(f)) + attribute("errors", "0") +
                  attribute("skipped", std::to_string(s)) + attribute("time", number(seconds)) +
                  ">\n" + cases + "  </testsuite>\n";
    }
    // The root element is written last, when the totals over the suites are known.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
           attribute("name", "boardrun") + attribute("tests", std::to_string(tests)) +
           attribute("failures", std::to_string(failures)) +
           attribute("skipped", std::to_string(skipped)) + ">\n" + suites + "</testsuites>\n";
}

std::string failure_modes_text(const Glance& g) {
    // An empty result lets summary_text() append this section without a test of its own.
    if (g.modes.empty()) {
        return "";
    }
    std::string out = "\nFailure modes (readings taken out):\n";
    for (size_t i = 0; i < g.modes.size(); ++i) {
        if (i == 20) {
            out += "  ... " + std::to_string(g.modes.size() - 20) + " more\n";
            break;
        }
        char count[32];
        std::snprintf(count, sizeof count, "%6zu  ", g.modes[i].count);
        // Texts from records: shown whole, and with nothing a terminal would act on.
        out += count + terminal_text(g.modes[i].test) + ": " + terminal_text(g.modes[i].mode) +
               "\n";
    }
    return out;
}

std::string summary_text(const Overview& o, const std::string& filters) {
    std::string out = "Board test summary: " + terminal_text(filters) + "\n";
    char line[512];
    std::snprintf(line, sizeof line,
                  "%zu boards, %zu records, %zu retests (%zu boards), %zu tests run again\n\n",
                  o.overall.boards, o.records, o.retests, o.boards_retested, o.attempts_again);
    out += line;
    out += yield_line("overall", o.overall);
    for (const Group& g : o.tests) {
        out += yield_line(g.name, g.yield);
    }
    out += failure_modes_text(o.glance);
    if (!o.reasons.empty()) {
        constexpr size_t shown = 20;
        out += "\nFailure reasons:\n";
        for (size_t i = 0; i < o.reasons.size() && i < shown; ++i) {
            const Reason& r = o.reasons[i];
            std::snprintf(line, sizeof line, "%6zu  ", r.count);
            out += line + terminal_text(r.test) + ": " + terminal_text(r.reason) + "\n";
        }
        // Adds the reasons not shown here to those already left out of the overview: 25 reasons
        // and more_reasons 5 give 25 + 5 - 20 = 10, while 8 and 5 give 8 + 5 - 8 = 5.
        const size_t more = o.reasons.size() + o.more_reasons - std::min(o.reasons.size(), shown);
        if (more) {
            std::snprintf(line, sizeof line, "  ... %zu more\n", more);
            out += line;
        }
    }
    out += "\nBy station:\n";
    for (const Group& g : o.stations) {
        out += "  " + yield_line(g.name, g.yield);
    }
    out += "\nBy day (UTC):\n";
    for (const Group& g : o.days) {
        out += "  " + yield_line(g.name, g.yield);
    }
    if (!o.failed_boards.empty()) {
        out += "\nFailed boards:\n";
        for (const FailedBoard& b : o.failed_boards) {
            // Each failed board must have at least one attempt in its history, as back() on an
            // empty vector is undefined.
            const Attempt& last = b.history.back();
            std::string tests;
            for (const auto& [test, reason] : b.failing) {
                tests += (tests.empty() ? "" : ", ") + test;
            }
            out += "  " + terminal_text(b.board) + " (" + terminal_text(last.station) + ", " +
                   terminal_text(last.start) + "): " + terminal_text(tests) + "\n";
        }
        // Counts boards by their final verdict, so a board that passed on a retest is not among
        // them. With 120 boards, 90 final passes and 20 boards listed, the line says 10 more. The
        // subtraction is unsigned and relies on final_pass not exceeding boards.
        const size_t failed = o.overall.boards - o.overall.final_pass;
        if (failed > o.failed_boards.size()) {
            std::snprintf(line, sizeof line, "  ... %zu more\n", failed - o.failed_boards.size());
            out += line;
        }
    }
    return out;
}

} // namespace report
