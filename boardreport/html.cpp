/*
 * Writes the report's two kinds of HTML page: the overview of all boards, and one board's records
 * with their charts, kept lines and pictures. Each section function appends to one shared Markup
 * in reading order, and the finished body is wrapped with the style sheet and a content policy.
 * Plain words go in through `text` and `element`, while pieces that are already markup, such as
 * tables, badges and SVG, go in through `raw`. Links within the overview rest on two sections
 * numbering the failed boards alike. Chart ids rest on one counter that runs through the whole
 * board page.
 */
#include "html.hpp"

#include "markup.hpp"

#include "charts.hpp"

#include <algorithm>
#include <cstdio>

namespace report {

namespace {

// The touch chart's coordinate space. Its title and its border rectangle repeat these sizes as
// literal numbers (480 by 640, 478 and 638), so a change here must be made there too.
constexpr int panel_width = 480, panel_height = 640;

// The class names are shared with the code that writes the markup: `met` and `missed` colour both
// table cells and bars, and a verdict's colour hangs on its class. A class renamed on one side
// only loses its look without any error.
constexpr const char* style = R"(<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1f2328;background:#fff}
h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.2em;margin:1.4em 0 .4em}
table{border-collapse:collapse;margin:.3em 0}th,td{border:1px solid #d0d7de;padding:2px 8px;text-align:left}
td.n,th.n{text-align:right}caption{text-align:left;font-weight:600;padding:2px 0}
.verdict{display:inline-block;min-width:4.5em;text-align:center;color:#fff;border-radius:3px;padding:0 4px;font-weight:600}
.pass{background:#1a7f37}.fail{background:#cf222e}.skip{background:#6e7781}.timeout{background:#9a6700}.error{background:#8250df}
.met{color:#1a7f37}.missed{color:#cf222e;font-weight:600}
.figures{display:flex;gap:1em;flex-wrap:wrap}.figure{border:1px solid #d0d7de;border-radius:6px;padding:.5em 1em}
.figure b{display:block;font-size:1.6em}
pre{background:#f6f8fa;padding:.5em;overflow:auto;max-height:30em}.err{color:#cf222e}
svg text{font:11px sans-serif;fill:#1f2328}rect.bar.met{fill:#1a7f37}rect.bar.missed{fill:#cf222e}
line.limit{stroke:#9a6700;stroke-width:2;stroke-dasharray:6 3}circle.touch{fill:#0969da;fill-opacity:.6}
.note{color:#57606a}table.history{margin-bottom:1em}
.chart{display:flex;gap:1.5em;flex-wrap:wrap;align-items:flex-start}.chart figure{margin:0}
rect.bar.pareto{fill:#cf222e}rect.bar.trend{fill:#0969da}rect.bar.trend-rest{fill:#ffd8d3}polyline.cumulative{fill:none;stroke:#1f2328;stroke-width:2}
line.grid{stroke:#d0d7de}td.change .verdict{min-width:3em}
</style>)";

// Escapes the title itself but takes `body` as finished markup. The policy refuses scripts and
// anything loaded from elsewhere, and opens just two doors: the inline style above, and `data:`
// images, without which the panel's pictures would not appear.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'; img-src data:\">\n<title>" +
           escape(title) + "</title>\n" + style + "\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

// Three decimals, so 1.5 reads "1.500". A text longer than the buffer is cut by snprintf and does
// not overrun it.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Five cells in the order of `yield_heads`: boards, first pass, its share, final pass, its share.
// Both shares are of the boards, not of the records. A column added here needs its heading there.
std::string yield_cells(const Yield& y) {
    return "<td class=\"n\">" + std::to_string(y.boards) + "</td><td class=\"n\">" +
           std::to_string(y.first_pass) + "</td><td class=\"n\">" + percent(y.first_pass, y.boards) +
           "</td><td class=\"n\">" + std::to_string(y.final_pass) + "</td><td class=\"n\">" +
           percent(y.final_pass, y.boards) + "</td>";
}

// Ready markup, added with `raw` after a table's own leading headings.
constexpr const char* yield_heads =
    "<th scope=\"col\" class=\"n\">Boards</th><th scope=\"col\" class=\"n\">First pass</th>"
    "<th scope=\"col\" class=\"n\">First-pass yield</th><th scope=\"col\" class=\"n\">Final "
    "pass</th><th scope=\"col\" class=\"n\">Final yield</th>";

// Serves stations and days alike; `what` heads the first column. The table comes back as a string
// of markup, which the caller has to add with `raw`.
std::string group_table(const char* id, const char* caption, const char* what,
                        const std::vector<Group>& groups) {
    Markup m;
    m.open("table", {{"id", id}}).element("caption", {}, caption).raw("\n");
    m.open("tr").element("th", {{"scope", "col"}}, what);
    m.element("th", {{"scope", "col"}, {"class", "n"}}, "Records").raw(yield_heads).close("tr");
    m.raw("\n");
    for (const Group& g : groups) {
        m.open("tr").element("th", {{"scope", "row"}}, g.name);
        m.element("td", {{"class", "n"}}, std::to_string(g.records)).raw(yield_cells(g.yield));
        m.close("tr").raw("\n");
    }
    return m.close("table").raw("\n").str();
}

// An id safe as an anchor.
std::string anchor(size_t index) {
    // Built from the position and not from the board's name, so the name's characters do not
    // matter. The list of failed boards and their histories must walk the same vector in the same
    // order: index 0 is "board-1" in both.
    return "board-" + std::to_string(index + 1);
}

// Joins whichever limits are set, so a min of 3300 and a max of 4250 read "min 3300, max 4250".
// With no limit the cell shows "-" and does not stay blank.
std::string limits_text(const Limits& l) {
    std::vector<std::string> parts;
    if (l.min) {
        parts.push_back("min " + number(*l.min));
    }
    if (l.max) {
        parts.push_back("max " + number(*l.max));
    }
    if (l.above) {
        parts.push_back("above " + number(*l.above));
    }
    if (l.below) {
        parts.push_back("below " + number(*l.below));
    }
    if (l.expect) {
        parts.push_back("expect " + *l.expect);
    }
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : ", ") + p;
    }
    return out.empty() ? "-" : out;
}

std::string met_cell(const Measurement& m) {
    const Limits& l = m.limits;
    // Tests the same five limits as `limits_text`. A new kind of limit has to be added in both, or
    // a reading judged by it alone would show as merely read.
    if (!l.min && !l.max && !l.above && !l.below && !l.expect) {
        return "<td>read</td>"; // a reading without limits neither met nor missed any
    }
    return m.met ? "<td class=\"met\">met</td>" : "<td class=\"missed\">missed</td>";
}

// A measurement without a number shows its text instead.
std::string value_text(const Measurement& m) {
    return m.value ? number(*m.value) : m.text;
}

// GPS's satellites: one bar each, the limit as a dashed line; a table says the same in words.
std::string gps_chart(const TestResult& t, const std::string& id) {
    std::vector<const Measurement*> sats;
    // The scale reaches at least 60, and 5 above the strongest satellite: a best of 41 keeps 60, a
    // best of 58 gives 63.
    double top = 60;
    for (const Measurement& m : t.measurements) {
        // Entries without a value are left out here, because the drawing below reads each value
        // unchecked.
        if (m.name == "satellite_cn" && m.value) {
            sats.push_back(&m);
            top = std::max(top, *m.value + 5);
        }
    }
    if (sats.empty()) {
        return "";
    }
    // The line the record judged the satellites against (above it: heard well).
    std::optional<double> limit;
    // One line is drawn for all satellites, taken from the first that carries an `above` limit.
    // Without one, the chart has no line and the table's last heading changes.
    for (const Measurement* m : sats) {
        if (m->limits.above) {
            limit = m->limits.above;
            break;
        }
    }
    // Pixels: `base` is the height at which zero lies, each satellite takes a slot of 28, and the
    // 70 at the right leaves room for the limit's label. Ten satellites give 40 + 280 + 70 = 390.
    const int left = 40, bar = 28, height = 200, base = 170;
    const int width = left + bar * static_cast<int>(sats.size()) + 70;
    // SVG counts y downwards, so larger values get smaller results: zero lies at 170 and `top` at
    // 10. With a top of 60, a value of 44 is 117 pixels high and ends at y 53.
    auto y_of = [&](double v) { return base - static_cast<int>(v / top * (base - 10)); };
    // The pieces are joined as plain strings without escaping, which suits numbers, fixed words
    // and the given id. Text from a record would have to pass through `escape` first. The title's
    // id, ending in "-t", is what `aria-labelledby` points to.
    std::string svg = "<figure><svg class=\"gps\" id=\"" + id + "\" role=\"img\" aria-labelledby=\"" +
                      id + "-t\" width=\"" + std::to_string(width) + "\" height=\"" +
                      std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "\"><title id=\"" + id +
                      "-t\">Carrier-to-noise of " + std::to_string(sats.size()) + " satellites" +
                      (limit ? " against the " + number(*limit) + " dB-Hz line" : "") +
                      "</title>\n";
    svg += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(base) + "\" x2=\"" +
           std::to_string(width - 70) + "\" y2=\"" + std::to_string(base) +
           "\" stroke=\"#57606a\"/>\n<g class=\"bars\">\n";
    for (size_t i = 0; i < sats.size(); ++i) {
        const Measurement& m = *sats[i];
        // The bar is 20 wide in its slot of 28, so an offset of 4 centres it.
        const int x = left + bar * static_cast<int>(i) + 4;
        // A negative value is drawn as zero, since a rectangle may not have a negative height. Its
        // tooltip and the table still show the real number.
        const int y = y_of(std::max(0.0, *m.value));
        const std::string prn = m.prn ? std::to_string(*m.prn) : "?";
        svg += "<rect class=\"bar " + std::string(m.met ? "met" : "missed") + "\" x=\"" +
               std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(bar - 8) + "\" height=\"" + std::to_string(base - y) +
               "\"><title>PRN " + prn + ": " + number(*m.value) + " dB-Hz</title></rect>"
               "<text x=\"" + std::to_string(x + (bar - 8) / 2) + "\" y=\"" +
               std::to_string(base + 14) + "\" text-anchor=\"middle\">" + prn + "</text>\n";
    }
    svg += "</g>\n";
    // The line ends where the bars' area ends, and its label starts 4 pixels further right, in the
    // margin kept for it.
    if (limit) {
        const int ly = y_of(*limit);
        svg += "<line class=\"limit\" x1=\"" + std::to_string(left) + "\" y1=\"" +
               std::to_string(ly) + "\" x2=\"" + std::to_string(width - 70) + "\" y2=\"" +
               std::to_string(ly) + "\"/><text x=\"" + std::to_string(width - 66) + "\" y=\"" +
               std::to_string(ly + 4) + "\">" + number(*limit) + " dB-Hz</text>\n";
    }
    svg += "<text x=\"4\" y=\"" + std::to_string(y_of(top) + 4) + "\">" + number(top) +
           "</text><text x=\"4\" y=\"" + std::to_string(base + 4) + "\">0</text><text x=\"" +
           std::to_string(left) + "\" y=\"" + std::to_string(height - 2) +
           "\">PRN</text></svg>\n<figcaption>GPS satellites heard (bars: dB-Hz)</figcaption>"
           "</figure>\n";
    svg += "<table class=\"satellites\"><caption>Satellites</caption><tr><th scope=\"col\">PRN"
           "</th><th scope=\"col\" class=\"n\">CN (dB-Hz)</th><th scope=\"col\">" +
           (limit ? "Above " + number(*limit) : std::string("Met")) + "</th></tr>\n";
    // Follows the order of the bars, so that the table and the chart can be read side by side.
    for (const Measurement* m : sats) {
        svg += "<tr><td>" + (m->prn ? std::to_string(*m->prn) : std::string("?")) +
               "</td><td class=\"n\">" + number(*m->value) + "</td>" +
               (m->met ? "<td class=\"met\">yes</td>" : "<td class=\"missed\">no</td>") + "</tr>\n";
    }
    return svg + "</table>\n";
}

// The touch samples as points on the panel.
std::string touch_chart(const TestResult& t, const std::string& id) {
    // A sample without a recorded x or y keeps -1, which is off the panel, where 0 would pass for
    // a real touch at its edge.
    struct Sample {
        double x = -1, y = -1, pressure = 0, time = 0;
    };
    // One entry per sample number, in the order in which the numbers first appear. The
    // measurements of one sample need not stand together.
    std::vector<std::pair<long, Sample>> samples;
    for (const Measurement& m : t.measurements) {
        // With a start position of 0, rfind matches only at the beginning, so this is a test for
        // the prefix.
        if (!m.sample || !m.value || m.name.rfind("touch_", 0) != 0) {
            continue;
        }
        auto it = std::find_if(samples.begin(), samples.end(),
                               [&](const auto& s) { return s.first == *m.sample; });
        if (it == samples.end()) {
            samples.emplace_back(*m.sample, Sample{});
            it = samples.end() - 1;
        }
        // Picks the field to fill by name. Any other name with the prefix lands in `time`, so a
        // new kind of touch measurement needs a branch of its own here.
        Sample& s = it->second;
        (m.name == "touch_x"          ? s.x
         : m.name == "touch_y"        ? s.y
         : m.name == "touch_pressure" ? s.pressure
                                      : s.time) = *m.value;
    }
    if (samples.empty()) {
        return "";
    }
    // The view box has the panel's size while the picture is shown at half of it, so touch
    // coordinates go in as they are, without scaling.
    std::string svg = "<figure><svg class=\"touch\" id=\"" + id + "\" role=\"img\" aria-labelledby=\"" +
                      id + "-t\" width=\"240\" height=\"320\" viewBox=\"0 0 " +
                      std::to_string(panel_width) + " " + std::to_string(panel_height) +
                      "\"><title id=\"" + id + "-t\">" + std::to_string(samples.size()) +
                      " touch samples on the 480 by 640 panel</title>\n<rect x=\"1\" y=\"1\" "
                      "width=\"478\" height=\"638\" fill=\"#f6f8fa\" stroke=\"#57606a\" "
                      "stroke-width=\"2\"/>\n";
    for (const auto& [n, s] : samples) {
        // Pressure is held to 0..1000 and adds up to 10 to a radius of 6: a pressure of 500 gives
        // 11. An extreme reading can neither hide a point nor cover the panel.
        const double r = 6 + std::min(std::max(s.pressure, 0.0), 1000.0) / 100;
        svg += "<circle class=\"touch\" cx=\"" + number(s.x) + "\" cy=\"" + number(s.y) +
               "\" r=\"" + number(r) + "\"><title>sample " + std::to_string(n) + ": " +
               number(s.x) + ", " + number(s.y) + "</title></circle>\n";
    }
    svg += "</svg><figcaption>Touch samples on the panel</figcaption></figure>\n"
           "<details><summary>Touch samples as a table</summary><table><caption>Touch samples"
           "</caption><tr><th scope=\"col\">Sample</th><th scope=\"col\" class=\"n\">x</th>"
           "<th scope=\"col\" class=\"n\">y</th><th scope=\"col\" class=\"n\">Pressure</th>"
           "<th scope=\"col\" class=\"n\">Time (s)</th></tr>\n";
    for (const auto& [n, s] : samples) {
        svg += "<tr><td>" + std::to_string(n) + "</td><td class=\"n\">" + number(s.x) +
               "</td><td class=\"n\">" + number(s.y) + "</td><td class=\"n\">" +
               number(s.pressure) + "</td><td class=\"n\">" + number(s.time) + "</td></tr>\n";
    }
    return svg + "</table></details>\n";
}

constexpr char base64_digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as 24 bits and writes them as four digits of six bits, with '=' for
// each byte missing at the end. The single byte "M" (0x4D) gives the digits 19 and 16, thus
// "TQ==".
std::string base64(const std::string& bytes) {
    std::string out;
    // The exact length of the result, rounding up to whole groups: four bytes need (4 + 2) / 3 * 4
    // = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast to unsigned, a byte of 0x80 or more could be negative as a char and
        // spill ones into the higher bits.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out += base64_digits[(v >> 18) & 63];
        out += base64_digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? base64_digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64_digits[v & 63] : '=';
    }
    return out;
}

} // namespace

// Each part brings its own leading space, so they join in any combination, as in "records at
// station A since 2026-12-14". The words are plain text, still to be escaped by whoever puts them
// into a page.
std::string filter_words(const Filter& filter) {
    std::string words;
    if (!filter.station.empty()) {
        words += " at station " + filter.station;
    }
    if (filter.since) {
        words += " since " + *filter.since;
    }
    return words.empty() ? "all records" : "records" + words;
}

namespace {

// The id sits on the value itself and not on the box around it, so looking up "boards" finds just
// the number.
void figure(Markup& m, const char* label, const char* id, const std::string& value,
            const std::string& note = "") {
    m.open("div", {{"class", "figure"}}).text(label).element("b", {{"id", id}}, value).text(note);
    m.close("div");
}

// The overall figures and the count of passed and failed boards.
void figures_section(Markup& m, const Overview& o) {
    const Yield& y = o.overall;
    m.open("div", {{"class", "figures"}, {"id", "figures"}});
    figure(m, "Boards tested", "boards", std::to_string(y.boards));
    figure(m, "Records", "records", std::to_string(o.records));
    figure(m, "First-pass yield", "first-pass-yield", percent(y.first_pass, y.boards),
           std::to_string(y.first_pass) + " of " + std::to_string(y.boards));
    figure(m, "Final yield", "final-yield", percent(y.final_pass, y.boards),
           std::to_string(y.final_pass) + " of " + std::to_string(y.boards));
    figure(m, "Retests", "retests", std::to_string(o.retests),
           std::to_string(o.boards_retested) +
               " boards; tests run again within a record: " + std::to_string(o.attempts_again));
    m.close("div").raw("\n");
    m.open("p").element("span", {{"class", "verdict pass"}}, "passed");
    // Added with `raw` so that the entity stays an entity; the number before it goes through
    // `text`.
    m.text(" " + std::to_string(y.final_pass)).raw(" boards &nbsp; ");
    m.element("span", {{"class", "verdict fail"}}, "failed");
    // Failed is whatever is left of the boards, so the two counts add up to the total: 10 boards
    // with 8 final passes show 8 passed and 2 failed.
    m.text(" " + std::to_string(y.boards - y.final_pass) + " boards (at their last test)");
    m.close("p").raw("\n");
}

// Shaped like `group_table`, but the group's record count is headed "Runs" here, as each group is
// a test.
void tests_section(Markup& m, const Overview& o) {
    m.element("h2", {}, "Yield per test").raw("\n");
    m.open("table", {{"id", "tests"}})
        .element("caption", {}, "Each board's first and last verdict of each test it ran")
        .raw("\n");
    m.open("tr").element("th", {{"scope", "col"}}, "Test");
    m.element("th", {{"scope", "col"}, {"class", "n"}}, "Runs").raw(yield_heads).close("tr");
    m.raw("\n");
    for (const Group& g : o.tests) {
        m.open("tr").element("th", {{"scope", "row"}}, g.name);
        m.element("td", {{"class", "n"}}, std::to_string(g.records)).raw(yield_cells(g.yield));
        m.close("tr").raw("\n");
    }
    m.close("table").raw("\n");
}

// The rank is just the row's position, so `reasons` has to arrive sorted by count. With no
// reasons, a sentence takes the table's place.
void reasons_section(Markup& m, const Overview& o) {
    m.element("h2", {}, "Failure reasons").raw("\n");
    if (o.reasons.empty()) {
        m.element("p", {}, "No test failed.").raw("\n");
        return;
    }
    m.open("table", {{"id", "reasons"}})
        .element("caption", {}, "Failed tests by reason, most frequent first")
        .raw("\n");
    m.open("tr").element("th", {{"scope", "col"}, {"class", "n"}}, "Rank");
    m.element("th", {{"scope", "col"}}, "Test").element("th", {{"scope", "col"}}, "Reason");
    m.element("th", {{"scope", "col"}, {"class", "n"}}, "Count").close("tr").raw("\n");
    for (size_t i = 0; i < o.reasons.size(); ++i) {
        const Reason& r = o.reasons[i];
        m.open("tr").element("td", {{"class", "n"}}, std::to_string(i + 1));
        m.element("td", {}, r.test).element("td", {}, r.reason);
        m.element("td", {{"class", "n"}}, std::to_string(r.count)).close("tr").raw("\n");
    }
    // One closing row sums up the reasons not listed: how many there are, and their tests' count.
    // The cell across two columns keeps that count under "Count".
    if (o.more_reasons) {
        m.open("tr").element("td", {}, "");
        m.element("td", {{"colspan", "2"}}, std::to_string(o.more_reasons) + " other reasons");
        m.element("td", {{"class", "n"}}, std::to_string(o.more_reasons_count));
        m.close("tr").raw("\n");
    }
    m.close("table").raw("\n");
}

// A record's failed tests, one a line.
void failures_cell(Markup& m, const std::vector<std::pair<std::string, std::string>>& failures) {
    m.open("td");
    for (size_t i = 0; i < failures.size(); ++i) {
        // The break goes before each entry but the first, so none trails at the end. An empty list
        // leaves an empty cell, which keeps the row's columns in place.
        if (i) {
            m.raw("<br>");
        }
        m.text(failures[i].first + ": " + failures[i].second);
    }
    m.close("td");
}

// Lists the boards and links each to its history, either further down the page or on a page of its
// own.
void failed_boards_section(Markup& m, const Overview& o) {
    m.element("h2", {}, "Failed boards").raw("\n");
    if (o.failed_boards.empty()) {
        m.element("p", {}, "No board failed its last test run.").raw("\n");
        return;
    }
    m.open("table", {{"id", "failed-boards"}})
        .element("caption", {},
                 "Boards that failed a test where it last ran (a board's link leads to its "
                 "history)")
        .raw("\n");
    m.open("tr");
    for (const char* head : {"Board", "Station", "Tested"}) {
        m.element("th", {{"scope", "col"}}, head);
    }
    m.element("th", {{"scope", "col"}, {"class", "n"}}, "Records");
    m.element("th", {{"scope", "col"}}, "Failed tests").close("tr").raw("\n");
    for (size_t i = 0; i < o.failed_boards.size(); ++i) {
        const FailedBoard& f = o.failed_boards[i];
        // The history runs oldest first and must hold at least one attempt, as its last entry
        // supplies the station and time.
        const Attempt& last = f.history.back();
        // With no board pages the link leads to the table that `histories_section` writes under
        // the same index. Otherwise `board_pages` must have one entry for each listed board, in
        // the same order.
        const std::string link = o.board_pages.empty() ? "#" + anchor(i) : o.board_pages[i];
        m.open("tr").open("td").element("a", {{"href", link}}, f.board).close("td");
        m.element("td", {}, last.station).element("td", {}, last.start);
        m.element("td", {{"class", "n"}}, std::to_string(f.history.size()));
        failures_cell(m, f.failing);
        m.close("tr").raw("\n");
    }
    m.close("table").raw("\n");
    const size_t failed = o.overall.boards - o.overall.final_pass;
    // Compared before subtracting, because the sizes are unsigned and would wrap round. With 250
    // failed boards and 200 listed, the note speaks of 50.
    if (failed > o.failed_boards.size()) {
        m.element("p", {{"class", "note"}, {"id", "more-failed-boards"}},
                  std::to_string(failed - o.failed_boards.size()) +
                      " more failed boards are not listed: a filter (--since, --station) shows "
                      "fewer.")
            .raw("\n");
    }
}

// Writes the tables that the links above point to, one for each listed board. It stays silent when
// there are none, as the section above has then already said so.
void histories_section(Markup& m, const Overview& o) {
    if (o.failed_boards.empty()) {
        return;
    }
    m.element("h2", {}, "Failed boards' histories").raw("\n");
    for (size_t i = 0; i < o.failed_boards.size(); ++i) {
        const FailedBoard& f = o.failed_boards[i];
        m.open("table", {{"id", anchor(i)}, {"class", "history"}})
            .element("caption", {}, f.board)
            .raw("\n");
        m.open("tr");
        for (const char* head : {"Tested", "Station", "Verdict", "Failed tests"}) {
            m.element("th", {{"scope", "col"}}, head);
        }
        m.close("tr").raw("\n");
        for (const Attempt& a : f.history) {
            m.open("tr").element("td", {}, a.start).element("td", {}, a.station);
            // An attempt counts as passed when it lists no failed test; no separate verdict is
            // kept for it.
            m.open("td").raw(verdict_badge(a.failures.empty() ? "pass" : "fail")).close("td");
            failures_cell(m, a.failures);
            m.close("tr").raw("\n");
        }
        m.close("table").raw("\n");
    }
    m.open("p", {{"class", "note"}}).text("A board's whole history: ");
    m.element("code", {}, "boardreport html --dut BOARD").text(".").close("p").raw("\n");
}

} // namespace

// Takes `filters` as plain words for the line under the heading. What `glance_html` and
// `group_table` return is markup already and goes in raw; the other sections write into `m`
// themselves.
std::string overview_html(const Overview& o, const std::string& filters) {
    Markup m;
    m.element("h1", {}, "Board test report").raw("\n");
    m.element("p", {{"class", "note"}}, filters).raw("\n");
    figures_section(m, o);
    m.raw(glance_html(o.glance));
    tests_section(m, o);
    reasons_section(m, o);
    m.element("h2", {}, "By station").raw("\n");
    m.raw(group_table("stations", "Boards as each station saw them", "Station", o.stations));
    m.element("h2", {}, "By day (UTC)").raw("\n");
    m.raw(group_table("days", "Boards as each day saw them", "Day", o.days));
    failed_boards_section(m, o);
    histories_section(m, o);
    return page("Board test report", m.str());
}

namespace {

// A record's heading, its note and its table of verdicts.
void record_head(Markup& m, const Record& r) {
    // The station may be empty, and the heading then says so instead of breaking off after "at".
    m.open("h2").text(r.start + " at " + (r.station.empty() ? "an unknown station" : r.station) + " ");
    m.raw(verdict_badge(r.passed_all() ? "pass" : "fail")).close("h2").raw("\n");
    // The versions of the two programs appear only when the record has them, each with its own
    // leading comma.
    m.element("p", {{"class", "note"}},
              "Record " + r.id + " (version " + std::to_string(r.version) + "), " + r.start +
                  " to " + r.end +
                  (r.boardtest_version.empty() ? "" : ", boardtest " + r.boardtest_version) +
                  (r.boardrun_version.empty() ? "" : ", boardrun " + r.boardrun_version))
        .raw("\n");
    m.open("table", {{"class", "verdicts"}}).element("caption", {}, "Verdicts").raw("\n");
    m.open("tr");
    for (const char* head : {"#", "Test", "Verdict", "Reason"}) {
        m.element("th", {{"scope", "col"}}, head);
    }
    m.element("th", {{"scope", "col"}, {"class", "n"}}, "Attempts");
    m.element("th", {{"scope", "col"}, {"class", "n"}}, "Seconds").close("tr").raw("\n");
    for (const TestResult& t : r.tests) {
        m.open("tr").element("td", {}, std::to_string(t.number));
        m.element("th", {{"scope", "row"}}, t.name);
        m.open("td").raw(verdict_badge(t.verdict)).close("td").element("td", {}, t.reason);
        m.element("td", {{"class", "n"}}, std::to_string(t.attempts));
        m.element("td", {{"class", "n"}}, seconds(t.duration)).close("tr").raw("\n");
    }
    m.close("table").raw("\n");
}

// One test's measurements (those of single items drawn as charts), charts and kept lines; nothing
// when it has none of them.
void test_details(Markup& m, const TestResult& t, size_t& chart) {
    // The rows are gathered apart from the page, so that the heading and the table's frame are
    // written only once it is known that there is something to show.
    Markup table;
    for (const Measurement& x : t.measurements) {
        if (x.prn || x.sample) {
            continue; // drawn below
        }
        table.open("tr").element("th", {{"scope", "row"}}, x.name);
        table.element("td", {{"class", "n"}}, value_text(x)).element("td", {}, x.unit);
        table.element("td", {}, limits_text(x.limits)).raw(met_cell(x)).close("tr").raw("\n");
    }
    // The counter goes up for each test, even one that draws nothing, and belongs to the caller,
    // so ids differ across all records of the page. The two suffixes keep one test's charts apart.
    const std::string id = "chart-" + std::to_string(++chart);
    const std::string charts = gps_chart(t, id + "-gps") + touch_chart(t, id + "-touch");
    if (table.str().empty() && charts.empty() && t.lines.empty()) {
        return;
    }
    m.open("h3").text(t.name + " ").raw(verdict_badge(t.verdict)).close("h3").raw("\n");
    if (!table.str().empty()) {
        m.open("table", {{"class", "measurements"}})
            .element("caption", {}, t.name + "'s measurements")
            .raw("\n");
        // These five headings must match the cells gathered above: name, value, unit, limits, met.
        m.open("tr").element("th", {{"scope", "col"}}, "Name");
        m.element("th", {{"scope", "col"}, {"class", "n"}}, "Value");
        for (const char* head : {"Unit", "Limits", "Met"}) {
            m.element("th", {{"scope", "col"}}, head);
        }
        m.close("tr").raw("\n").raw(table.str()).close("table").raw("\n");
    }
    m.raw(charts);
    if (!t.lines.empty()) {
        // The lines are folded away behind a summary such as "1 line" or "40 lines kept, 12 left
        // out in the middle".
        m.open("details")
            .element("summary", {},
                     std::to_string(t.lines.size()) + (t.lines.size() == 1 ? " line" : " lines") +
                         (t.left_out_lines() ? " kept, " + std::to_string(t.left_out_lines()) +
                                                 " left out in the middle"
                                           : std::string()))
            .open("pre");
        for (const Line& line : t.lines) {
            char time[32];
            // Padded to eight characters so that the lines' texts start in one column inside
            // `pre`: 1.5 is written as three spaces and "1.500".
            std::snprintf(time, sizeof time, "%8.3f ", line.time);
            m.text(time);
            if (line.err) {
                m.element("span", {{"class", "err"}}, line.text);
            } else {
                m.text(line.text);
            }
            // Inside `pre` this newline is what ends the line on the page, so it must be written
            // for both kinds of line.
            m.raw("\n");
        }
        m.close("pre").close("details").raw("\n");
    }
}

// Puts the pictures into the page itself, so that it stays one file with nothing beside it to
// load. Base64 makes each about a third larger.
void pictures_section(Markup& m, const std::vector<Picture>& pictures) {
    if (pictures.empty()) {
        return;
    }
    m.element("h2", {}, "What the panel showed").raw("\n");
    for (const Picture& p : pictures) {
        m.open("figure");
        // `img` is an element without content or end tag, which is why it is opened and never
        // closed.
        m.open("img", {{"src", "data:image/png;base64," + base64(p.png)},
                       {"alt", "The panel's picture " + p.name + " as the LCD test drew it"},
                       {"width", "240"}});
        m.element("figcaption", {}, p.name).close("figure").raw("\n");
    }
}

} // namespace

// Expects `records` oldest first and shows them latest first. An empty `overview` means there is
// no page to lead back to, and the link is left out. With no records the page is still complete:
// the loop writes nothing, and any pictures follow.
std::string board_html(const std::string& board, const std::vector<Record>& records,
                       const std::vector<Picture>& pictures, const std::string& filters,
                       const std::string& overview) {
    Markup m;
    if (!overview.empty()) {
        m.open("p").open("a", {{"id", "overview"}, {"href", overview}});
        m.raw("&#8592;").text(" The overview").close("a").close("p").raw("\n");
    }
    m.element("h1", {}, "Board " + board).raw("\n");
    m.element("p", {{"class", "note"}},
              std::to_string(records.size()) +
                  (records.size() == 1 ? " record; " : " records, the latest first; ") + filters)
        .raw("\n");
    if (records.empty()) {
        m.element("p", {}, "No record of this board.").raw("\n");
    }
    // Gets the records in their given order, before the loop below walks them backwards.
    m.raw(changes_html(records));
    // Lives outside the loop on purpose: started anew for each record, it would give charts of
    // different records the same id.
    size_t chart = 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        m.open("section", {{"class", "record"}, {"id", "record-" + it->id}});
        record_head(m, *it);
        for (const TestResult& t : it->tests) {
            test_details(m, t, chart);
        }
        m.close("section").raw("\n");
    }
    pictures_section(m, pictures);
    return page("Board " + board, m.str());
}

} // namespace report
