/*
 * Turns a test's output and its record into the KTAP and JSON reports. Keeper splits the incoming
 * bytes into lines and holds a bounded head and tail for each stream; lines() merges the two by
 * time, with a marker where lines were dropped. The KTAP functions pass free text through clean(),
 * so that it cannot break out of its comment line. The JSON is one document built in pieces:
 * json_head(), then json_test() for each record, then json_tail(), joined in that order.
 * json_test() trims measurements and lines to its budget and adds what it drops to the left-out
 * counts of the lines.
 */
#include "report.hpp"

#include <base/io.hpp>
#include <record/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <sys/random.h>
#include <unistd.h>

namespace run {

namespace {

// %g drops trailing zeros: 30.0 gives "30" and 2.5 gives "2.5".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The unit is chosen before rounding, so 1048575 bytes read "1024 KiB", and one byte more reads
// "1.0 MiB".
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
size_t utf8_length(std::string_view text, unsigned* point = nullptr) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The first byte is read unchecked, so `text` must not be empty.
    const unsigned char c = byte(0);
    size_t length = 0;
    unsigned value = 0;
    if (c < 0x80) {
        if (point) {
            *point = c;
        }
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
        // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence: they are continuation bytes,
        // leads of overlong pairs, or leads of values past the range.
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is
        // 0xE9.
        value = value << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, below the 0x800 that three bytes need; ED A0 80 gives the surrogate
    // 0xD800; F4 90 80 80 gives 0x110000.
    if (value < least[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    if (point) {
        *point = value;
    }
    return length;
}

// Code points a terminal or a reader of the report must not get: the C1 controls, the line and
// paragraph separators (a line break to some readers), the marks, embeddings, overrides and
// isolates that reorder the text shown, and the noncharacters.
bool forbidden(unsigned point) {
    // The last test masks out the plane and the lowest bit, so it catches the final two code
    // points of every plane, such as U+FFFF and U+1FFFE.
    return (point >= 0x80 && point <= 0x9F) || point == 0x200E || point == 0x200F ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
           (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE;
}

} // namespace

// Gives text that stays on one line: trailing carriage returns go, a tab becomes a blank, and
// other controls, a newline among them, become '?'. "a", tab, "b", ESC, "[0m" comes out as "a
// b?[0m".
std::string clean(std::string_view text) {
    while (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        unsigned point = 0;
        const size_t length = utf8_length(text, &point);
        const unsigned char c = static_cast<unsigned char>(text[0]);
        if (c == '\t') {
            out += ' ';
        } else if (length == 0 || c < 0x20 || c == 0x7F || forbidden(point)) {
            out += '?';
        } else {
            out.append(text.substr(0, length));
        }
        // A byte that starts no valid sequence is skipped alone, so decoding picks up again at the
        // very next byte; a forbidden code point goes whole and leaves a single '?'.
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

// The record's own measurements come first. The operator's answer is added last, and only if the
// test asks a question, was attempted, was not skipped and has an answer; an answer other than the
// two known texts counts as "none", and only "yes" meets the limit.
std::vector<Measurement> measurements(const Record& r) {
    std::vector<Measurement> out = r.measurements;
    const PlanEntry& entry = *r.entry;
    if (entry.test->question && r.attempts > 0 && r.verdict != Verdict::skip &&
        !r.answer.empty()) {
        Measurement m;
        m.name = "operator_answer";
        m.text = r.answer == "operator answered yes"  ? "yes"
                 : r.answer == "operator answered no" ? "no"
                                                      : "none";
        m.limits.expect = "yes";
        m.met = m.text == "yes";
        out.push_back(std::move(m));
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
    // The mark lets json_test() tell this line from real output: it neither writes nor counts it.
    line.gap = true;
    return line;
}

// Bytes may come in pieces of any size: an unfinished line waits in k.part for the next call. A
// line carries the time of the last call for its stream before it ended, not that of its first
// byte.
void Keeper::feed(Stream stream, std::string_view bytes, double time, const Each& each) {
    Kept& k = kept_[stream == Stream::out ? 0 : 1];
    k.time = time;
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!k.cut) {
            // With a bound of 4, "abcdef" and a newline keep "abcd", set cut and count 7 bytes. A
            // line of exactly 4 is not cut, since nothing exceeds the room.
            const size_t room = bounds_.line - std::min(bounds_.line, k.part.size());
            k.part.append(piece.substr(0, room));
            k.cut = piece.size() > room;
        }
        k.bytes += piece.size();
        k.pending = k.pending || !piece.empty();
        if (nl == std::string_view::npos) {
            return;
        }
        ++k.bytes;
        end_line(stream, each);
        bytes.remove_prefix(nl + 1);
    }
}

// Ends a last line that came without a newline. Standard error goes first, the order in which
// lines() puts lines of equal time.
void Keeper::finish(const Each& each) {
    for (const Stream stream : {Stream::err, Stream::out}) {
        if (kept_[stream == Stream::out ? 0 : 1].pending) {
            end_line(stream, each);
        }
    }
}

void Keeper::end_line(Stream stream, const Each& each) {
    Kept& k = kept_[stream == Stream::out ? 0 : 1];
    // The callback sees the line before the bounds can drop it, so a line left out of the report
    // is still passed on once.
    if (each) {
        each(stream, k.part, k.cut);
    }
    // The size is taken before the text is moved away; the added 1 stands for the newline.
    const size_t size = k.part.size() + 1;
    Line line{k.time, stream, std::move(k.part), k.cut, false, k.bytes};
    k.part.clear();
    k.bytes = 0;
    k.cut = k.pending = false;
    if (!k.head_closed && k.head.size() < bounds_.part_lines &&
        k.head_bytes + size <= bounds_.part_bytes) {
        k.head_bytes += size;
        k.head.push_back(std::move(line));
        return;
    }
    // The head closes for good at the first line that does not fit. Otherwise a shorter line could
    // enter it later and stand before older ones in the tail.
    k.head_closed = true;
    k.tail_bytes += size;
    k.tail.push_back(std::move(line));
    // The oldest tail lines make way. With part_lines 2 and six short lines, the head holds 1 and
    // 2, the tail 5 and 6, and two are counted as left out. left_out counts bytes as received,
    // tail_bytes the text as kept.
    while (k.tail.size() > bounds_.part_lines || k.tail_bytes > bounds_.part_bytes) {
        const Line& first = k.tail.front();
        k.left_out.bytes += first.bytes;
        ++k.left_out.lines;
        k.tail_bytes -= first.text.size() + 1;
        k.tail.pop_front();
        k.gap = true;
    }
}

std::vector<Line> Keeper::lines(LeftOut (&left_out)[2]) const {
    std::vector<Line> streams[2];
    for (int i = 0; i < 2; ++i) {
        const Kept& k = kept_[i];
        left_out[i] = k.left_out;
        std::vector<Line>& lines = streams[i];
        lines.reserve(k.head.size() + k.tail.size() + 1);
        lines.insert(lines.end(), k.head.begin(), k.head.end());
        if (k.gap) {
            // The marker borrows the time of the first tail line, so each stream stays sorted for
            // the merge. The tail can be empty when one line alone exceeds part_bytes.
            const double time = !k.tail.empty()   ? k.tail.front().time
                                : !k.head.empty() ? k.head.back().time
                                                  : 0;
            lines.push_back(left_out_line(i == 0 ? Stream::out : Stream::err, time, k.left_out));
        }
        lines.insert(lines.end(), k.tail.begin(), k.tail.end());
    }
    std::vector<Line> lines;
    lines.reserve(streams[0].size() + streams[1].size());
    // std::merge needs both ranges sorted, so feed() must get times that do not go back within a
    // stream. On equal times it takes from the first range, standard error.
    std::merge(std::make_move_iterator(streams[1].begin()),
               std::make_move_iterator(streams[1].end()),
               std::make_move_iterator(streams[0].begin()),
               std::make_move_iterator(streams[0].end()), std::back_inserter(lines),
               [](const Line& a, const Line& b) { return a.time < b.time; });
    return lines;
}

// Estimates the memory in use: the unfinished line by its capacity, kept lines by their text plus
// a Line each.
size_t Keeper::held() const {
    size_t held = 0;
    for (const Kept& k : kept_) {
        held += k.part.capacity() + k.head_bytes + k.tail_bytes +
                (k.head.size() + k.tail.size()) * sizeof(Line);
    }
    return held;
}

std::string ktap_header(size_t count) {
    return "KTAP version 1\n1.." + std::to_string(count) + "\n";
}

// Everything known about the test goes out as "# " lines before its result line. A skip counts as
// "ok", as KTAP has it; a timeout names the limit from the plan in place of the reason.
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

using record::Json;

// Bytes that are not UTF-8 (noise on a serial line) are replaced, not refused.
std::string dump(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// `text` (JSON that holds no raw newline) moved right by `by` blanks.
std::string indented(const std::string& text, size_t by) {
    std::string out(by, ' ');
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out.append(by, ' ');
        }
    }
    return out;
}

// Each line brings its separator in front; json_test() strips the comma of the first one.
std::string line_json(const Line& line) {
    const record::Line kept{line.time, line.stream == Stream::err, line.text, line.cut};
    return ",\n" + indented(dump(record::line_json(kept)), 8);
}

// The plan's settings for a test: its time limit, retries and the rule's settings.
Json settings_json(const PlanEntry& entry) {
    Json settings = {{"timeout", entry.timeout}, {"retries", entry.retries}};
    // The settings end at an entry without a name; numbers and texts are indexed alongside them. A
    // count is cast so that it is written as 3, not 3.0.
    for (size_t i = 0; entry.test->settings[i].name; ++i) {
        const Setting& s = entry.test->settings[i];
        settings[s.name] = s.kind == Setting::Kind::usb_id ? Json(entry.texts[i])
                           : s.kind == Setting::Kind::count
                               ? Json(static_cast<long>(entry.numbers[i]))
                               : Json(entry.numbers[i]);
    }
    return settings;
}

// One test's entry as the record has it, its lines apart.
record::TestResult test_result(size_t number, const Record& r) {
    record::TestResult t;
    t.number = static_cast<int>(number);
    t.name = r.entry->test->name;
    t.verdict = verdict_name(r.verdict);
    t.reason = r.reason;
    t.status = r.status;
    t.attempts = r.attempts;
    t.duration = r.duration;
    t.left_out[0] = r.left_out[0];
    t.left_out[1] = r.left_out[1];
    t.output_held = r.output_held;
    t.values.assign(r.values.begin(), r.values.end());
    t.measurements = measurements(r);
    return t;
}

// A GPS or touch test's items: one measurement of many of a kind.
bool item(const Measurement& m) {
    return m.prn || m.sample;
}

} // namespace

std::string json_head(const RunInfo& run, const std::string& boardtest) {
    RunInfo r = run;
    r.boardtest = boardtest;
    std::string text = dump(record::head_json(r));
    // The closing "\n}" is cut so that the object stays open for the tests; json_tail() closes the
    // list and the object.
    text.erase(text.size() - 2); // "\n}"
    return text + ",\n  \"tests\": [";
}

std::string json_tail(const RunInfo& run, const Totals& t) {
    RunInfo r = run;
    r.passed = static_cast<int>(t.passed);
    r.failed = static_cast<int>(t.failed);
    r.skipped = static_cast<int>(t.skipped);
    // The tail is dumped as an object of its own, and its opening brace dropped so that its
    // members continue the head's.
    return "\n  ]," + dump(record::tail_json(r)).substr(1) + "\n";
}

std::string json_test(size_t number, const Record& r, size_t budget, bool first) {
    record::TestResult t = test_result(number, r);
    const Json settings = settings_json(*r.entry);
    // Room for the counts to grow when lines are left out below.
    constexpr size_t slack = 128;
    // Captures t by reference and must be called again after a change to t, or the text and its
    // size are out of date.
    const auto fixed_part = [&] { return indented(dump(record::test_json(t, settings)), 4); };
    std::string fixed = fixed_part();
    // Items that do not fit go from the end, as many at once as make the room.
    std::vector<Measurement>& measured = t.measurements;
    // The inner loop only estimates what each item frees; the outer one measures the real text and
    // goes round again if that was too little. Trimming stops at the first measurement from the
    // end that is not an item.
    while (fixed.size() + slack > budget && !measured.empty() && item(measured.back())) {
        size_t freed = 0;
        while (!measured.empty() && item(measured.back()) &&
               fixed.size() + slack > budget + freed) {
            freed += indented(dump(record::measurements_json({measured.back()})), 6).size();
            measured.pop_back();
        }
        fixed = fixed_part();
    }
    // The lines that fit: the first and the last, each half of the room, the middle left out.
    std::vector<size_t> sizes;
    size_t all = 0;
    for (const Line& line : r.lines) {
        sizes.push_back(line.gap ? 0 : line_json(line).size());
        all += sizes.back();
    }
    // The comparison keeps the unsigned subtraction from wrapping; if the fixed part alone fills
    // the budget, the room is 0 and no line is kept.
    const size_t room = budget > fixed.size() + slack ? budget - fixed.size() - slack : 0;
    size_t head = r.lines.size(), tail = r.lines.size(); // kept: [0, head) and [tail, end)
    if (all > room) {
        size_t used = 0;
        for (head = 0; head < sizes.size() && used + sizes[head] <= room / 2; ++head) {
            used += sizes[head];
        }
        used = 0;
        // With a room of 1000 and ten lines of 150, head stops at 3 and tail at 7, as a fourth
        // line would pass 500 on either side; the middle four are left out. The check against head
        // keeps the parts from overlapping.
        for (tail = sizes.size(); tail > head && used + sizes[tail - 1] <= room / 2; --tail) {
            used += sizes[tail - 1];
        }
        for (size_t i = head; i < tail; ++i) {
            const Line& line = r.lines[i];
            if (!line.gap) {
                LeftOut& counts = t.left_out[line.stream == Stream::out ? 0 : 1];
                counts.bytes += line.bytes ? line.bytes : line.text.size() + 1;
                ++counts.lines;
            }
        }
        // The counts inside have grown, so the text is made anew; slack has kept room for the
        // extra digits.
        fixed = fixed_part();
    }
    std::string lines;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        if ((i < head || i >= tail) && !r.lines[i].gap) {
            lines += line_json(r.lines[i]);
        }
    }
    std::string text = (first ? "\n" : ",\n") + fixed;
    if (!lines.empty()) {
        // This must match the layout exactly: two blanks a level from dump() and four from
        // fixed_part(). Test output cannot imitate it, since JSON strings hold no raw newline.
        const std::string empty = "\n      \"lines\": []";
        const size_t at = text.find(empty);
        text.replace(at, empty.size(), "\n      \"lines\": [" + lines.substr(1) + "\n      ]");
    }
    return text;
}

// Returns an empty string when neither random source delivers all 16 bytes.
std::string random_uuid() {
    unsigned char b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        // A kernel older than getrandom (3.17): its device.
        io::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (!fd.ok() || ::read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
            return {};
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122's variant
    // 32 hex digits, four hyphens and the closing null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string utc_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    ::gmtime_r(&ts.tv_sec, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Milliseconds are cut, not rounded: 7900000 ns gives ".007Z".
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return text;
}

std::string json_report(const RunInfo& run, const std::string& boardtest,
                        const std::vector<Record>& records) {
    std::string text = json_head(run, boardtest);
    for (size_t i = 0; i < records.size(); ++i) {
        // The bound is shared equally among the tests. With no records the loop does not run, so
        // nothing is divided by zero.
        text += json_test(i + 1, records[i], record_budget / records.size(), i == 0);
    }
    return text + json_tail(run, totals(records));
}

} // namespace run
