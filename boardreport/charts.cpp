/*
 * Draws what a Glance holds as HTML with inline SVG charts, and lists what changed between one
 * board's records. glance_html() joins three sections; a section with nothing to show says so or
 * skips the part, and otherwise inserts the finished chart raw beside a table of the same figures.
 * The Pareto and trend charts rely on that check, since they read the first element without
 * looking. SVG's y grows downwards, so heights are subtracted from a base line. changes_html() and
 * board_file_name() stand apart and build their strings directly.
 */
#include "charts.hpp"

#include "markup.hpp"
#include "overview.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace report {

namespace {

// The chart stops after the first count and the table after the second; the modes beyond it share
// one last row, so no failure is lost from the counts.
constexpr size_t pareto_bars = 15, modes_listed = 50;

std::string num(double v) {
    return number(v);
}

std::string whole(size_t v) {
    return std::to_string(v);
}

// A coordinate, to a tenth of a pixel.
std::string at(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A chart's <svg> with its title as the text alternative.
void open_svg(Markup& m, const std::string& cls, const std::string& id, double width, double height,
              const std::string& title) {
    // The element stays open for the caller to fill and close. The id also names the title that
    // aria-labelledby points at, so it must be unique on the page.
    m.open("svg", {{"class", cls},
                   {"id", id},
                   {"role", "img"},
                   {"aria-labelledby", id + "-t"},
                   {"width", at(width)},
                   {"height", at(height)},
                   {"viewBox", "0 0 " + at(width) + " " + at(height)}})
        .element("title", {{"id", id + "-t"}}, title)
        .raw("\n");
}

void label(Markup& m, double x, double y, const std::string& text, const char* anchor = "start") {
    m.element("text", {{"x", at(x)}, {"y", at(y)}, {"text-anchor", anchor}}, text);
}

void axis(Markup& m, double x1, double y1, double x2, double y2) {
    m.empty("line", {{"x1", at(x1)}, {"y1", at(y1)}, {"x2", at(x2)}, {"y2", at(y2)},
                     {"stroke", "#57606a"}});
}

// Expects at least one mode, most frequent first, because modes[0] sets the scale, and `total`
// over all modes, those past the last bar included. With more than 15 modes the line therefore
// ends below 100%.
std::string pareto(const std::vector<FailureMode>& modes, size_t total) {
    const size_t n = std::min(modes.size(), pareto_bars);
    const double left = 40, bar = 32, base = 200, top_y = 20, height = 225;
    const double width = left + bar * static_cast<double>(n) + 50;
    const double top = static_cast<double>(modes[0].count);
    // Bars and line share the height of 180 between y 200 and y 20 but not the scale: with 8 as
    // the highest count, a count of 2 lies at 155, while 50% lies at 110.
    auto y_of = [&](double count) { return base - count / top * (base - top_y); };
    auto pct_y = [&](double pct) { return base - pct / 100 * (base - top_y); };
    Markup m;
    open_svg(m, "pareto", "pareto", width, height,
             "Failure modes, most frequent first: " + std::to_string(modes.size()) +
                 " modes of " + whole(total) + " failed tests; the first, " + modes[0].test + ": " +
                 modes[0].mode + ", " + whole(modes[0].count) +
                 " times; the line is the share of all failures up to each bar");
    axis(m, left, base, left + bar * static_cast<double>(n), base);
    m.open("g", {{"class", "bars"}});
    std::string points;
    size_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const FailureMode& f = modes[i];
        // A slot is 32 wide and its bar 24, with 4 free on either side, so the first bar spans 44
        // to 68 and its number and line point stand at 56.
        const double x = left + bar * static_cast<double>(i) + 4;
        const double y = y_of(static_cast<double>(f.count));
        sum += f.count;
        // Counts of 5, 3 and 2 out of 10 give 50, 80 and 100%, which is y 110, 56 and 20.
        const double pct = 100.0 * static_cast<double>(sum) / static_cast<double>(total);
        m.open("rect", {{"class", "bar pareto"},
                        {"x", at(x)},
                        {"y", at(y)},
                        {"width", at(bar - 8)},
                        {"height", at(base - y)},
                        {"data-test", f.test},
                        {"data-count", whole(f.count)}})
            .element("title", {}, whole(i + 1) + ". " + f.test + ": " + f.mode + ": " +
                                      whole(f.count))
            .close("rect");
        label(m, x + (bar - 8) / 2, base + 14, whole(i + 1), "middle");
        points += (points.empty() ? "" : " ") + at(x + (bar - 8) / 2) + "," + at(pct_y(pct));
        m.raw("\n");
    }
    m.close("g").empty("polyline", {{"class", "cumulative"}, {"points", points}});
    label(m, 4, y_of(top) + 4, num(top));
    label(m, 4, base + 4, "0");
    const double right = left + bar * static_cast<double>(n) + 4;
    label(m, right, pct_y(100) + 4, "100%");
    label(m, right, pct_y(50) + 4, "50%");
    label(m, left, height - 2, "rank (see the table)");
    m.close("svg");
    return m.str();
}

std::string failure_modes_section(const Glance& g) {
    Markup m;
    m.element("h2", {}, "Failure modes");
    if (g.modes.empty()) {
        return m.element("p", {}, "No test failed.").raw("\n").str();
    }
    size_t total = 0;
    for (const FailureMode& f : g.modes) {
        total += f.count;
    }
    m.element("p", {{"class", "note"}},
              "Failed tests by their reason with the reading taken out: a reading is replaced by "
              "the limit it missed (<3300: under a minimum of 3300; >4250: over a maximum of "
              "4250; <=44: not above 44), so that readings on the same side of the limits count "
              "together.")
        .raw("\n")
        .open("div", {{"class", "chart"}})
        .open("figure")
        .raw(pareto(g.modes, total))
        .element("figcaption", {}, "Bars: failures of each mode; line: their running share")
        .close("figure")
        .raw("\n")
        .open("table", {{"id", "failure-modes"}})
        .element("caption", {}, "Failure modes, most frequent first")
        .raw("\n<tr><th scope=\"col\" class=\"n\">Rank</th><th scope=\"col\">Test</th><th "
             "scope=\"col\">Mode</th><th scope=\"col\" class=\"n\">Count</th><th scope=\"col\" "
             "class=\"n\">Running share</th></tr>\n");
    size_t sum = 0, others = 0, other_count = 0;
    for (size_t i = 0; i < g.modes.size(); ++i) {
        const FailureMode& f = g.modes[i];
        sum += f.count;
        // Past the listed modes the loop goes on just to add up: with 53 modes, the last three
        // become one row.
        if (i >= modes_listed) {
            ++others;
            other_count += f.count;
            continue;
        }
        m.open("tr")
            .element("td", {{"class", "n"}}, whole(i + 1))
            .element("td", {}, f.test)
            .element("td", {}, f.mode)
            .element("td", {{"class", "n"}}, whole(f.count))
            .element("td", {{"class", "n"}}, percent(sum, total))
            .close("tr")
            .raw("\n");
    }
    // That row takes in the last mode, so its running share is 100% by definition.
    if (others) {
        m.raw("<tr><td></td><td colspan=\"2\">")
            .text(whole(others) + " other modes")
            .raw("</td><td class=\"n\">")
            .text(whole(other_count))
            .raw("</td><td class=\"n\">100.0%</td></tr>\n");
    }
    return m.close("table").close("div").raw("\n").str();
}

// Words the limits a record carries: min 3300 and max 4250 in mV become "3300..4250 mV", while a
// lone max of 44 becomes "at most 44" with its unit. The range form returns at once; otherwise the
// limits present are joined with commas, and none at all gives an empty string.
std::string limits_words(const Limits& l, const std::string& unit) {
    const std::string u = unit.empty() ? "" : " " + unit;
    if (l.min && l.max) {
        return num(*l.min) + ".." + num(*l.max) + u;
    }
    std::string out;
    auto add = [&](const char* word, const std::optional<double>& v) {
        if (v) {
            out += (out.empty() ? "" : ", ") + std::string(word) + " " + num(*v) + u;
        }
    };
    add("at least", l.min);
    add("at most", l.max);
    add("above", l.above);
    add("below", l.below);
    return out;
}

// A bin runs from `from` up to but not including `to`. When the readings are whole numbers and the
// bin is 1 wide it holds a single value, so 3300 to 3301 is worded "3300 mV", and 3300 to 3310 is
// "3300 to under 3310 mV".
std::string bin_words(const Distribution& d, const Bin& b) {
    const bool single = d.whole && b.to - b.from == 1;
    return (single ? num(b.from) : num(b.from) + " to under " + num(b.to)) +
           (d.unit.empty() ? "" : " " + d.unit);
}

// Bars are placed by their index but limits by their value, so the two agree only when the bins
// are in order, without gaps and equally wide. The list must not be empty and must span more than
// nothing, since x_of() divides by the span.
std::string histogram(const Distribution& d, const std::string& id) {
    const double left = 40, plot = 400, base = 170, top_y = 20, height = 215;
    const double width = left + plot + 70;
    const double from = d.bins.front().from, to = d.bins.back().to;
    // Starting at 1 keeps h_of() from dividing by zero when the bins hold no board.
    size_t top = 1, outside = 0;
    for (const Bin& b : d.bins) {
        top = std::max(top, b.met + b.missed);
        outside += b.missed;
    }
    const double bw = plot / static_cast<double>(d.bins.size());
    auto x_of = [&](double v) { return left + (v - from) / (to - from) * plot; };
    auto h_of = [&](size_t n) {
        return static_cast<double>(n) / static_cast<double>(top) * (base - top_y);
    };
    const std::string what = d.name + (d.unit.empty() ? "" : " (" + d.unit + ")");
    Markup m;
    open_svg(m, "histogram", id, width, height,
             d.test + " " + what + ": " + whole(d.boards) + " boards' readings in their first records, from " +
                 num(d.lowest) + " to " + num(d.highest) + " against " +
                 limits_words(d.limits, d.unit) + "; " + whole(outside) + " outside");
    axis(m, left, base, left + plot, base);
    m.open("g", {{"class", "bars"}});
    for (size_t i = 0; i < d.bins.size(); ++i) {
        const Bin& b = d.bins[i];
        if (b.met + b.missed == 0) {
            continue;
        }
        // Bars wider than 6 give up a pixel on either side as a gap; narrower ones fill their
        // slot, so that many bins still leave something to see. The change comes between 66 bins
        // (6.06 each) and 67 (5.97).
        const double x = left + bw * static_cast<double>(i) + (bw > 6 ? 1 : 0);
        const double w = bw > 6 ? bw - 2 : bw;
        const std::string title = bin_words(d, b) + ": " + whole(b.met + b.missed) + " boards (" +
                                  whole(b.met) + " met, " + whole(b.missed) + " missed)";
        // The missed boards are stacked on the met ones. A rectangle is placed by its top edge, so
        // y moves up before it is drawn: with 10 boards in the highest bin, 4 met and 1 missed
        // give heights 60 and 15 and tops at 110 and 95.
        double y = base;
        for (const auto& [count, cls] : {std::pair<size_t, const char*>{b.met, "bar met"},
                                         std::pair<size_t, const char*>{b.missed, "bar missed"}}) {
            if (count == 0) {
                continue;
            }
            y -= h_of(count);
            m.open("rect", {{"class", cls},
                            {"x", at(x)},
                            {"y", at(y)},
                            {"width", at(w)},
                            {"height", at(h_of(count))},
                            {"data-boards", whole(count)}})
                .element("title", {}, title)
                .close("rect");
        }
        m.raw("\n");
    }
    m.close("g");
    // A limit's line sits between the readings it passes and those it fails.
    const double step = d.whole ? 1 : 0;
    const std::pair<const char*, std::optional<double>> lines[] = {
        {"min", d.limits.min},
        {"max", d.limits.max ? std::optional<double>(*d.limits.max + step) : std::nullopt},
        {"above", d.limits.above ? std::optional<double>(*d.limits.above + step) : std::nullopt},
        {"below", d.limits.below}};
    // The limits as the records state them, in the same order as `lines`: the line drawn at 4251
    // is still labelled "max 4250".
    const std::optional<double>* shown[] = {&d.limits.min, &d.limits.max, &d.limits.above,
                                            &d.limits.below};
    int k = 0;
    for (const auto& [word, where] : lines) {
        // k moves on for an absent limit too, or the two arrays would fall out of step.
        const std::optional<double>& value = *shown[k++];
        if (!where) {
            continue;
        }
        const double x = x_of(*where);
        m.empty("line", {{"class", "limit"},
                         {"x1", at(x)},
                         {"y1", at(top_y - 8)},
                         {"x2", at(x)},
                         {"y2", at(base)},
                         {"data-limit", word}});
        // k is already one further here, so min and above are labelled at y 22 and max and below
        // at y 10, which keeps the labels of a narrow min to max range apart.
        label(m, x + 3, top_y - 10 + 12 * (k % 2), std::string(word) + " " + num(*value));
    }
    label(m, 4, base - h_of(top) + 4, whole(top));
    label(m, 4, base + 4, "0");
    label(m, left, base + 14, num(from), "middle");
    label(m, left + plot, base + 14, num(to), "middle");
    label(m, left + plot / 2, base + 30, what + ", boards per bin", "middle");
    return m.close("svg").str();
}

std::string distributions_section(const Glance& g) {
    Markup m;
    m.element("h2", {}, "Measurements against their limits");
    if (g.distributions.empty()) {
        return m.element("p", {}, "No measurement with limits.").raw("\n").str();
    }
    m.element("p", {{"class", "note"}},
              "Each measurement that has limits, as each board's first record read it (green: met, "
              "red: missed); the dashed lines are the limits the records carry.")
        .raw("\n");
    for (size_t i = 0; i < g.distributions.size(); ++i) {
        const Distribution& d = g.distributions[i];
        // Counting from 1 gives the chart "distribution-1" and its table "distribution-1-table",
        // so the ids stay unique when two measurements have the same name.
        const std::string id = "distribution-" + whole(i + 1);
        const std::string what = d.name + (d.unit.empty() ? "" : " (" + d.unit + ")");
        m.open("h3")
            .text(d.test + ": " + what + " against " + limits_words(d.limits, d.unit))
            .close("h3")
            .open("div", {{"class", "chart"}})
            .open("figure")
            .raw(histogram(d, id))
            .element("figcaption", {},
                     whole(d.boards) + " boards, from " + num(d.lowest) + " to " + num(d.highest))
            .close("figure")
            .open("table", {{"class", "distribution"}, {"id", id + "-table"}})
            .element("caption", {}, d.test + " " + what + ": boards per bin")
            .raw("\n<tr><th scope=\"col\">Reading</th><th scope=\"col\" class=\"n\">Boards</th>"
                 "<th scope=\"col\" class=\"n\">Met</th><th scope=\"col\" class=\"n\">Missed"
                 "</th></tr>\n");
        for (const Bin& b : d.bins) {
            if (b.met + b.missed == 0) {
                continue;
            }
            m.open("tr")
                .element("td", {}, bin_words(d, b))
                .element("td", {{"class", "n"}}, whole(b.met + b.missed))
                .element("td", {{"class", "n"}}, whole(b.met))
                .element("td", {{"class", "n"}}, whole(b.missed))
                .close("tr")
                .raw("\n");
        }
        m.close("table").close("div").raw("\n");
    }
    return m.str();
}

// Expects at least one point, and at least one board in each, as a point's board count divides its
// first passes.
std::string trend_chart(const std::vector<TrendPoint>& points, const std::string& id, bool hours) {
    const double left = 40, base = 150, top_y = 15, height = 185;
    // Columns share about 720 but stay between 10 and 30 wide: 24 points or fewer get 30, 48 get
    // 15, and 100 get 10, for which the chart grows to 1050.
    const double bw = std::max(10.0, std::min(30.0, 720.0 / static_cast<double>(points.size())));
    const double width = left + bw * static_cast<double>(points.size()) + 10;
    auto y_of = [&](double pct) { return base - pct / 100 * (base - top_y); };
    size_t boards = 0, passed = 0;
    for (const TrendPoint& p : points) {
        boards += p.boards;
        passed += p.first_pass;
    }
    Markup m;
    open_svg(m, "trend", id, width, height,
             std::string("First-pass yield by ") + (hours ? "hour" : "day") + " (UTC) over " +
                 whole(points.size()) + (hours ? " hours" : " days") + " from " +
                 points.front().when + " to " + points.back().when + ": " + whole(passed) +
                 " of " + whole(boards) + " boards passed at their first test");
    axis(m, left, base, left + bw * static_cast<double>(points.size()), base);
    for (const double pct : {50.0, 100.0}) {
        m.empty("line", {{"class", "grid"},
                         {"x1", at(left)},
                         {"y1", at(y_of(pct))},
                         {"x2", at(left + bw * static_cast<double>(points.size()))},
                         {"y2", at(y_of(pct))}});
        label(m, 4, y_of(pct) + 4, num(pct) + "%");
    }
    m.open("g", {{"class", "bars"}});
    for (size_t i = 0; i < points.size(); ++i) {
        const TrendPoint& p = points[i];
        // With 2 of 4 boards passed the share is 50%, y is 82.5, and the passed part and the rest
        // are 67.5 high each.
        const double pct = 100.0 * static_cast<double>(p.first_pass) / static_cast<double>(p.boards);
        const double x = left + bw * static_cast<double>(i) + 2;
        // The boards that failed at their first test: the rest of the column, pale red.
        m.empty("rect", {{"class", "bar trend-rest"},
                         {"x", at(x)},
                         {"y", at(y_of(100))},
                         {"width", at(bw - 4)},
                         {"height", at(y_of(pct) - y_of(100))}});
        m.open("rect", {{"class", "bar trend"},
                        {"x", at(x)},
                        {"y", at(y_of(pct))},
                        {"width", at(bw - 4)},
                        {"height", at(base - y_of(pct))}})
            .element("title", {}, p.when + ": " + percent(p.first_pass, p.boards) + ", " +
                                      whole(p.first_pass) + " of " + whole(p.boards) + " boards")
            .close("rect");
        // Hours as "08" (the day where it starts), days as "12-14".
        const std::string tick = hours ? p.when.substr(11, 2) : p.when.substr(5, 5);
        // More than 40 points make the columns narrower than 18, too tight for a label each, so
        // every second one is labelled.
        if (bw >= 18 || i % 2 == 0) {
            label(m, x + (bw - 4) / 2, base + 13, tick, "middle");
        }
        // Under the hours, the date is written at the first column and wherever it differs from
        // the one before; testing i first guards points[i - 1].
        if (hours && (i == 0 || points[i - 1].when.compare(0, 10, p.when, 0, 10) != 0)) {
            label(m, x, base + 27, p.when.substr(0, 10));
        }
        m.raw("\n");
    }
    return m.close("g").close("svg").str();
}

std::string trend_table(const std::vector<TrendPoint>& points, const std::string& id,
                        bool hours) {
    Markup m;
    m.open("table", {{"id", id}})
        .element("caption", {},
                 std::string("Boards by the ") + (hours ? "hour" : "day") +
                     " of their first test (UTC)")
        .raw(std::string("\n<tr><th scope=\"col\">") + (hours ? "Hour" : "Day") +
             "</th><th scope=\"col\" class=\"n\">Boards</th><th scope=\"col\" class=\"n\">First "
             "pass</th><th scope=\"col\" class=\"n\">First-pass yield</th></tr>\n");
    for (const TrendPoint& p : points) {
        m.open("tr")
            .element("th", {{"scope", "row"}},
                     hours ? p.when.substr(0, 10) + " " + p.when.substr(11, 2) + ":00" : p.when)
            .element("td", {{"class", "n"}}, whole(p.boards))
            .element("td", {{"class", "n"}}, whole(p.first_pass))
            .element("td", {{"class", "n"}}, percent(p.first_pass, p.boards))
            .close("tr")
            .raw("\n");
    }
    return m.close("table").str();
}

std::string trend_section(const Glance& g) {
    Markup m;
    m.element("h2", {}, "First-pass yield over time")
        .element("p", {{"class", "note"}},
                 "Each board counts once, in the hour (the day) of its first record, as passed "
                 "when that record passed every test. Hours and days without a board are left "
                 "out.")
        .raw("\n");
    // Holds references into `g`, so the hours and the days go through one loop without their
    // points being copied. `earlier` makes the heading say that just the latest hours or days are
    // shown.
    const struct {
        const std::vector<TrendPoint>& points;
        bool hours, earlier;
        const char* id;
    } parts[] = {{g.by_hour, true, g.earlier_hours, "yield-by-hour"},
                 {g.by_day, false, g.earlier_days, "yield-by-day"}};
    for (const auto& part : parts) {
        if (part.points.empty()) {
            continue;
        }
        m.open("h3")
            .text(std::string("By ") + (part.hours ? "hour" : "day") +
                  (part.earlier ? part.hours ? " (the latest " + whole(trend_hours) + " hours)"
                                             : " (the latest " + whole(trend_days) + " days)"
                                : std::string()))
            .close("h3")
            .open("div", {{"class", "chart"}})
            .open("figure")
            .raw(trend_chart(part.points, std::string(part.id) + "-chart", part.hours))
            .element("figcaption", {}, "Bars: first-pass yield")
            .close("figure")
            .open("details")
            .element("summary", {}, std::string("The boards by ") + (part.hours ? "hour" : "day") +
                                        " as a table")
            .raw(trend_table(part.points, part.id, part.hours))
            .close("details")
            .close("div")
            .raw("\n");
    }
    return m.str();
}

std::string value_words(const Measurement& m) {
    return (m.value ? num(*m.value) : m.text) + (m.unit.empty() ? "" : " " + m.unit);
}

// Passes over a reading that carries a prn or a sample, as changes_html() does on its side, and
// gives the first match by name, or null.
const Measurement* find_reading(const TestResult& t, const std::string& name) {
    for (const Measurement& m : t.measurements) {
        if (m.name == name && !m.prn && !m.sample) {
            return &m;
        }
    }
    return nullptr;
}

const TestResult* find_test(const Record& r, const std::string& name) {
    for (const TestResult& t : r.tests) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace

std::string glance_html(const Glance& g) {
    return failure_modes_section(g) + distributions_section(g) + trend_section(g);
}

// Compares neighbours, so the records have to come oldest first; fewer than two leave nothing to
// compare and give an empty string, without even the heading.
std::string changes_html(const std::vector<Record>& records) {
    if (records.size() < 2) {
        return "";
    }
    std::string rows;
    // Escapes what it is given except `change_html`, which goes in as markup because it holds
    // arrows and badges; a caller must escape any reading it puts there.
    auto row = [&](const Record& before, const Record& after, const std::string& test,
                   const std::string& what, const std::string& change_html) {
        rows += "<tr><td>" + escape(before.start) + " &#8594; " + escape(after.start) +
                "</td><th scope=\"row\">" + escape(test) + "</th><td>" + escape(what) +
                "</td><td class=\"change\">" + change_html + "</td></tr>\n";
    };
    // From the latest pair down to the first, so the newest changes stand on top; stopping at 1
    // keeps k - 1 from wrapping round.
    for (size_t k = records.size() - 1; k > 0; --k) {
        const Record& before = records[k - 1];
        const Record& after = records[k];
        for (const TestResult& t : after.tests) {
            const TestResult* p = find_test(before, t.name);
            if (!p) {
                row(before, after, t.name, "verdict", "not run &#8594; " + verdict_badge(t.verdict));
                continue;
            }
            if (p->verdict != t.verdict) {
                row(before, after, t.name, "verdict",
                    verdict_badge(p->verdict) + " &#8594; " + verdict_badge(t.verdict));
            }
            for (const Measurement& m : t.measurements) {
                if (m.prn || m.sample) {
                    continue;
                }
                const Measurement* was = find_reading(*p, m.name);
                if (!was) {
                    row(before, after, t.name, m.name, "none &#8594; " + escape(value_words(m)));
                } else if (was->value != m.value || was->text != m.text) {
                    // "3150 → 3200 mV": the unit once, when both have it.
                    const std::string from = was->unit == m.unit
                                                 ? (was->value ? num(*was->value) : was->text)
                                                 : value_words(*was);
                    row(before, after, t.name, m.name,
                        escape(from) + " &#8594; " + escape(value_words(m)));
                }
            }
        }
        // The loop above goes by the later record's tests, so those that were run before and not
        // after are found here.
        for (const TestResult& p : before.tests) {
            if (!find_test(after, p.name)) {
                row(before, after, p.name, "verdict", verdict_badge(p.verdict) + " &#8594; not run");
            }
        }
    }
    if (rows.empty()) {
        rows = "<tr><td colspan=\"4\">The same verdicts and readings in every record.</td></tr>\n";
    }
    return "<h2>What changed between its records</h2>\n<table id=\"changes\"><caption>Verdicts "
           "and readings that changed from one record to the next, latest first</caption>\n"
           "<tr><th scope=\"col\">Records</th><th scope=\"col\">Test</th><th scope=\"col\">What"
           "</th><th scope=\"col\">Change</th></tr>\n" +
           rows + "</table>\n";
}

// Makes a file name from a board's name without letting two names meet: letters, digits, hyphens
// and points stay, and another byte becomes an underscore and its two hex digits. The underscore
// is itself encoded, as _5f, so in the result it always marks a code. "SN 1/2" gives
// SN_201_2f2.html, and ".." gives _2e..html, since a leading point is encoded too.
std::string board_file_name(const std::string& board) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : board) {
        // isalnum() is undefined for most negative values, and the hex lookup below needs 0 to
        // 255, so a char that may be signed is converted first.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || (c == '.' && !out.empty())) {
            out += c;
        } else {
            out += '_';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out + ".html";
}

} // namespace report
