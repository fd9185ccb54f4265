#include "verdict.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace run {

void LineSplitter::feed(std::string_view bytes, double now, std::vector<Line>& lines) {
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            part_.append(bytes);
            return;
        }
        part_.append(bytes.substr(0, nl));
        lines.push_back({now, stream_, std::move(part_)});
        part_.clear();
        bytes.remove_prefix(nl + 1);
    }
}

void LineSplitter::finish(double now, std::vector<Line>& lines) {
    if (!part_.empty()) {
        lines.push_back({now, stream_, std::move(part_)});
        part_.clear();
    }
}

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::pass:
        return "pass";
    case Verdict::fail:
        return "fail";
    case Verdict::skip:
        return "skip";
    case Verdict::timeout:
        return "timeout";
    case Verdict::error:
        return "error";
    }
    return "?";
}

std::string quote(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::string out = "\"";
    for (char c : text) {
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
    return out + "\"";
}

namespace {

bool contains(std::string_view line, std::string_view text) {
    return line.find(text) != std::string_view::npos;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The decimal number at the start of `text` (after blanks), if any.
bool leading_number(std::string_view text, long& value) {
    size_t i = text.find_first_not_of(' ');
    if (i == std::string_view::npos) {
        return false;
    }
    const bool negative = text[i] == '-';
    i += negative;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        return false;
    }
    long v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 100000000;
         ++i) {
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

// The standard-output text after `prefix` on the first line holding it.
const std::string* after(const std::vector<Line>& lines, std::string_view prefix,
                         std::string_view& rest) {
    for (const Line& line : lines) {
        const size_t at = line.stream == Stream::out ? line.text.find(prefix) : std::string::npos;
        if (at != std::string::npos) {
            rest = std::string_view(line.text).substr(at + prefix.size());
            return &line.text;
        }
    }
    return nullptr;
}

bool is_bluetooth_address(std::string_view word) {
    if (word.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (i % 3 == 2 ? word[i] != ':' : !std::isxdigit(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

// A touch sample: "%d - %ld.%06ld: %6d %6d %6d".
bool is_touch_sample(std::string_view text) {
    long number = 0;
    if (!leading_number(text, number)) {
        return false;
    }
    const size_t dash = text.find(" - ");
    const size_t dot = text.find('.');
    const size_t colon = text.find(": ");
    return dash != std::string_view::npos && dot != std::string_view::npos && colon == dot + 7 &&
           dash < dot;
}

std::string number_text(long value) {
    return std::to_string(value);
}

// The checks beyond the rule's lines; fills values and returns a failure reason or "".
std::string check(const PlanEntry& entry, const std::vector<Line>& lines, Values& values) {
    std::string_view rest;
    switch (entry.test->rule.check) {
    case Check::none:
        return {};
    case Check::backlight: {
        long level = 0;
        after(lines, "[backlight] brightness : ", rest);
        if (!leading_number(rest, level)) {
            return "brightness " + quote(rest) + " is not a number";
        }
        values.emplace_back("brightness", level);
        return {};
    }
    case Check::battery: {
        // "[BATTERY] %4d mV"
        long mv = 0;
        bool read = false;
        for (const Line& line : lines) {
            const size_t at = line.text.find("[BATTERY] ");
            if (!read && line.stream == Stream::out && at != std::string::npos &&
                contains(line.text, " mV")) {
                read = leading_number(std::string_view(line.text).substr(at + 10), mv);
            }
        }
        if (!read) {
            return "no battery reading";
        }
        values.emplace_back("battery_mv", mv);
        if (mv < entry.battery_min || mv > entry.battery_max) {
            return "battery " + number_text(mv) + " mV outside " + number_text(entry.battery_min) +
                   ".." + number_text(entry.battery_max) + " mV";
        }
        return {};
    }
    case Check::bluetooth: {
        bool listed = false;
        long found = 0;
        for (const Line& line : lines) {
            if (line.stream != Stream::out) {
                continue;
            }
            std::string lower = line.text;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            listed = listed || contains(lower, "id " + entry.bt_usb);
            const size_t start = line.text.find_first_not_of(" \t");
            if (start != std::string::npos &&
                is_bluetooth_address(std::string_view(line.text).substr(start, 17))) {
                ++found;
            }
        }
        values.emplace_back("bt_devices", found);
        if (!listed) {
            return "lsusb does not list the module " + entry.bt_usb;
        }
        if (found < entry.bt_devices) {
            return "the scan found " + number_text(found) + " devices, " +
                   number_text(entry.bt_devices) + " wanted";
        }
        return {};
    }
    case Check::gps: {
        long best = -1;
        long satellites = 0;
        for (const Line& line : lines) {
            long prn = 0;
            long cn = 0;
            if (line.stream == Stream::out &&
                std::sscanf(line.text.c_str(), "PRN= %ld, CN: %ld", &prn, &cn) == 2) {
                ++satellites;
                best = std::max(best, cn);
            }
        }
        values.emplace_back("satellites", satellites);
        if (best >= 0) {
            values.emplace_back("best_cn", best);
        }
        if (!after(lines, "[GPS] Signal testing OK", rest)) {
            return satellites == 0 ? "no satellite heard"
                                   : "no satellite above " + number_text(gps_good_cn) +
                                         " dB-Hz (best CN " + number_text(best) + ")";
        }
        return {};
    }
    case Check::touch: {
        long samples = 0;
        for (const Line& line : lines) {
            samples += line.stream == Stream::out && is_touch_sample(line.text);
        }
        values.emplace_back("samples", samples);
        if (samples < touch_samples) {
            return number_text(samples) + " samples of " + number_text(touch_samples);
        }
        return {};
    }
    case Check::rtc:
        for (const char* prefix : {"[RTC] write : ", "[RTC] read : "}) {
            if (after(lines, prefix, rest) && blank(rest)) {
                return "empty clock reading after " + quote(prefix);
            }
        }
        return {};
    case Check::modem:
        // The modem utility's answer: any line that is neither a banner nor the test's header.
        for (const Line& line : lines) {
            if (line.stream == Stream::out && !blank(line.text) &&
                !contains(line.text, "] start ") && !contains(line.text, "] end ") &&
                !contains(line.text, " print GSM firmware version: ")) {
                return {};
            }
        }
        return "no answer from the modem";
    }
    return {};
}

} // namespace

Judgement judge(const PlanEntry& entry, const std::vector<Line>& lines, int status) {
    const Rule& rule = entry.test->rule;
    Judgement j;
    std::string reason = check(entry, lines, j.values);

    // The failure to quote: a system error on standard error says most, then a failure line.
    const Line* bad = nullptr;
    for (const Line& line : lines) {
        if (!bad && rule.stderr_fails && line.stream == Stream::err && !blank(line.text)) {
            bad = &line;
        }
    }
    for (const Line& line : lines) {
        for (const char* failure : rule.failures) {
            if (!bad && failure && line.stream == Stream::out && contains(line.text, failure)) {
                bad = &line;
            }
        }
    }
    std::string_view rest;
    if (status != 0) {
        reason = status < 0 ? "ended by a signal" : "exit status " + number_text(status);
        if (bad) {
            reason += ": " + quote(bad->text);
        }
    } else if (bad) {
        reason = quote(bad->text);
    } else if (!after(lines, rule.end_banner, rest)) {
        reason = "no end banner " + quote(rule.end_banner);
    } else {
        for (const char* required : rule.required) {
            if (required && !after(lines, required, rest)) {
                reason = "no " + quote(required) + " line";
                break;
            }
        }
    }
    if (!reason.empty()) {
        j.verdict = Verdict::fail;
        j.reason = std::move(reason);
    }
    return j;
}

} // namespace run
