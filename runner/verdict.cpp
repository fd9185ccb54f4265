/*
 * Decides from a test's output and exit status whether it passed, and why not. A Judge is made for
 * one plan entry, takes the output line by line through line, and gives its result in conclude
 * once the exit status is known. Between the calls it remembers the failure to quote, the end
 * banner, the required lines and a CheckState. Tests that need more than fixed texts name a Check,
 * for which check_rule supplies two functions: one gathers facts into the CheckState, the other
 * turns them into values and a reason. An empty reason means that nothing was wrong.
 */
#include "verdict.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace run {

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
    // Reached just for a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new verdict is not handled.
    return "?";
}

// Trailing carriage returns and spaces are dropped before quoting. Unlike in the report's own
// cleaning, a tab inside the text also becomes '?'.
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

// An empty text counts as blank too, since the search finds nothing in it.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The decimal number at the start of `text` (after blanks), if any.
bool leading_number(std::string_view text, long& value) {
    // Skips spaces but not tabs: "  -12 mV" gives -12, while text with a tab in front of the
    // number is refused.
    size_t i = text.find_first_not_of(' ');
    if (i == std::string_view::npos) {
        return false;
    }
    const bool negative = text[i] == '-';
    // Steps over the minus sign; the bool adds 1 or 0. A lone "-" then fails the digit test.
    i += negative;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        return false;
    }
    long v = 0;
    // No further digit is taken once v reaches 100000000, so v stays below 1000000000 and cannot
    // overflow a 32-bit long. Whatever follows the digits is ignored: "3900 mV" gives 3900.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 100000000;
         ++i) {
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

// The text after `prefix` when the standard-output line holds it.
bool after(Stream stream, std::string_view text, std::string_view prefix, std::string_view& rest) {
    // The prefix may stand anywhere in the line, so a timestamp or other text in front of it does
    // no harm. When nothing is found, rest keeps its old value.
    const size_t at = stream == Stream::out ? text.find(prefix) : std::string_view::npos;
    if (at == std::string_view::npos) {
        return false;
    }
    rest = text.substr(at + prefix.size());
    return true;
}

bool is_bluetooth_address(std::string_view word) {
    // Six pairs of hex digits and five colons make 17 characters.
    if (word.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must be colons; the other twelve must be hex digits.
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
    // Checks the shape, not every field. In "12 - 34.567890: ..." the dash text is at 2, the point
    // at 7 and the colon at 14, which is 7 + 7: exactly six characters lie between point and
    // colon. The three numbers after the colon are not looked at.
    const size_t dash = text.find(" - ");
    const size_t dot = text.find('.');
    const size_t colon = text.find(": ");
    return dash != std::string_view::npos && dot != std::string_view::npos && colon == dot + 7 &&
           dash < dot;
}

std::string number_text(long value) {
    return std::to_string(value);
}

// Gives a lower-case copy; the cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Each rule's own check: what it notes of a standard-output line as it passes, and at the end
// the values it read and the failure reason, or "".
struct CheckRule {
    // Plain function pointers, so the lambdas below cannot capture anything: what has to last from
    // one line to the next goes into the CheckState, whose fields mean something different for
    // each check.
    void (*line)(CheckState& state, const PlanEntry& entry, std::string_view text);
    std::string (*end)(const CheckState& state, const PlanEntry& entry, Values& values);
};

constexpr const char* brightness_prefix = "[backlight] brightness : ";
constexpr const char* rtc_write = "[RTC] write : ";
constexpr const char* rtc_read = "[RTC] read : ";

// Picks the pair of functions for a check. Judge::line hands over standard-output lines alone,
// which is why the lambdas can pass Stream::out to after as a constant.
CheckRule check_rule(Check check) {
    switch (check) {
    case Check::none:
        break;
    case Check::backlight:
        return {[](CheckState& s, const PlanEntry&, std::string_view text) {
                    std::string_view rest;
                    // The first brightness line counts; later ones are ignored.
                    if (!s.seen && after(Stream::out, text, brightness_prefix, rest)) {
                        s.seen = true;
                        s.text = std::string(rest);
                    }
                },
                [](const CheckState& s, const PlanEntry&, Values& values) -> std::string {
                    // If no brightness line came, the text is still empty and the reason quotes an
                    // empty string.
                    long level = 0;
                    if (!leading_number(s.text, level)) {
                        return "brightness " + quote(s.text) + " is not a number";
                    }
                    values.emplace_back("brightness", level);
                    return {};
                }};
    case Check::battery:
        // "[BATTERY] %4d mV"
        return {[](CheckState& s, const PlanEntry&, std::string_view text) {
                    const size_t at = text.find("[BATTERY] ");
                    if (!s.seen && at != std::string_view::npos && contains(text, " mV")) {
                        // The offset 10 is the length of "[BATTERY] ". A line without a readable
                        // number leaves seen false, so a later line can still supply the reading.
                        s.seen = leading_number(text.substr(at + 10), s.value);
                    }
                },
                [](const CheckState& s, const PlanEntry& entry, Values& values) -> std::string {
                    if (!s.seen) {
                        return "no battery reading";
                    }
                    // The value is stored before the range is checked, so a reading out of range
                    // is still reported. Both bounds are allowed values: with 3500..4200, a
                    // reading of 3500 passes.
                    values.emplace_back("battery_mv", s.value);
                    if (s.value < entry.battery_min || s.value > entry.battery_max) {
                        return "battery " + number_text(s.value) + " mV outside " +
                               number_text(entry.battery_min) + ".." +
                               number_text(entry.battery_max) + " mV";
                    }
                    return {};
                }};
    case Check::bluetooth:
        return {[](CheckState& s, const PlanEntry& entry, std::string_view text) {
                    // Both sides are put in lower case, so hex digits in the plan and in the
                    // output may differ in case.
                    s.seen = s.seen || contains(lower(text), "id " + lower(entry.bt_usb));
                    const size_t start = text.find_first_not_of(" \t");
                    if (start != std::string_view::npos &&
                        is_bluetooth_address(text.substr(start, 17))) {
                        // A line counts when an address is its first text after blanks; what
                        // follows the address, such as a device name, does not matter. A line that
                        // is too short gives a shorter piece, which fails the length test.
                        ++s.count;
                    }
                },
                [](const CheckState& s, const PlanEntry& entry, Values& values) -> std::string {
                    values.emplace_back("bt_devices", s.count);
                    // A missing module is reported ahead of a low device count. The count is
                    // stored in either case.
                    if (!s.seen) {
                        return "lsusb does not list the module " + entry.bt_usb;
                    }
                    if (s.count < entry.bt_devices) {
                        return "the scan found " + number_text(s.count) + " devices, " +
                               number_text(entry.bt_devices) + " wanted";
                    }
                    return {};
                }};
    case Check::gps:
        return {[](CheckState& s, const PlanEntry&, std::string_view text) {
                    long prn = 0;
                    long cn = 0;
                    // The line as text of its own: sscanf needs its end.
                    const std::string line(text.substr(0, 64));
                    // Requires both numbers: a line with just the PRN part converts one field and
                    // is not counted.
                    if (std::sscanf(line.c_str(), "PRN= %ld, CN: %ld", &prn, &cn) == 2) {
                        ++s.count;
                        s.best = std::max(s.best, cn);
                    }
                    // Success rests on the test's own message; the CN values serve the report and
                    // the failure reason.
                    s.seen = s.seen || contains(text, "[GPS] Signal testing OK");
                },
                [](const CheckState& s, const PlanEntry&, Values& values) -> std::string {
                    values.emplace_back("satellites", s.count);
                    // A negative best means that no signal line was read, so no value is written
                    // for it.
                    if (s.best >= 0) {
                        values.emplace_back("best_cn", s.best);
                    }
                    if (!s.seen) {
                        return s.count == 0 ? "no satellite heard"
                                            : "no satellite above " + number_text(gps_good_cn) +
                                                  " dB-Hz (best CN " + number_text(s.best) + ")";
                    }
                    return {};
                }};
    case Check::touch:
        return {[](CheckState& s, const PlanEntry&, std::string_view text) {
                    // The bool adds 1 for a sample and 0 for any other line.
                    s.count += is_touch_sample(text);
                },
                [](const CheckState& s, const PlanEntry&, Values& values) -> std::string {
                    // Stored even when there are too few samples, so the report shows how many
                    // came.
                    values.emplace_back("samples", s.count);
                    if (s.count < touch_samples) {
                        return number_text(s.count) + " samples of " + number_text(touch_samples);
                    }
                    return {};
                }};
    case Check::rtc:
        // seen/flag: the write line came, and was empty; other/count: the same for the read.
        return {[](CheckState& s, const PlanEntry&, std::string_view text) {
                    std::string_view rest;
                    // The first write line and the first read line are each judged once; later
                    // ones change nothing.
                    if (!s.seen && after(Stream::out, text, rtc_write, rest)) {
                        s.seen = true;
                        s.flag = blank(rest);
                    }
                    if (!s.other && after(Stream::out, text, rtc_read, rest)) {
                        s.other = true;
                        s.count = blank(rest);
                    }
                },
                [](const CheckState& s, const PlanEntry&, Values&) -> std::string {
                    // The write is tested first, so when both came empty the reason names the
                    // write.
                    if (s.flag) {
                        return "empty clock reading after " + quote(rtc_write);
                    }
                    if (s.count) {
                        return "empty clock reading after " + quote(rtc_read);
                    }
                    return {};
                }};
    case Check::modem:
        // The modem utility's answer: any line that is neither a banner nor the test's header.
        return {[](CheckState& s, const PlanEntry&, std::string_view text) {
                    // One such line is enough, and once seen is true the text is no longer
                    // searched.
                    s.seen = s.seen || (!blank(text) && !contains(text, "] start ") &&
                                        !contains(text, "] end ") &&
                                        !contains(text, " print GSM firmware version: "));
                },
                [](const CheckState& s, const PlanEntry&, Values&) -> std::string {
                    return s.seen ? "" : "no answer from the modem";
                }};
    }
    // For Check::none both pointers are null, so callers must test a pointer before calling
    // through it.
    return {nullptr, nullptr};
}

} // namespace

// Keeps a pointer to the entry, which must outlive the Judge. There is one flag per slot of
// rule.required, under the same index.
Judge::Judge(const PlanEntry& entry) : entry_(&entry) {
    required_.assign(entry.test->rule.required.size(), false);
}

void Judge::line(Stream stream, std::string_view text) {
    const Rule& rule = entry_->test->rule;
    // The failure to quote: a system error on standard error says most, then a failure line.
    if (stream == Stream::err) {
        // The first non-blank error line replaces a failure already found on standard output, and
        // later failures from either stream do not replace it.
        if (rule.stderr_fails && !bad_err_ && !blank(text)) {
            bad_ = bad_err_ = true;
            bad_text_ = std::string(text);
        }
        // Standard error ends here: it cannot supply the end banner, a required line or anything
        // for the check.
        return;
    }
    // Keeps the first failure line, as later ones are often consequences of it.
    if (!bad_) {
        for (const char* failure : rule.failures) {
            if (failure && contains(text, failure)) {
                bad_ = true;
                bad_text_ = std::string(text);
                break;
            }
        }
    }
    end_banner_ = end_banner_ || contains(text, rule.end_banner);
    for (size_t i = 0; i < required_.size(); ++i) {
        const char* required = rule.required[i];
        // Unused slots hold null; their flags stay false and conclude skips them.
        required_[i] = required_[i] || (required && contains(text, required));
    }
    if (const CheckRule check = check_rule(rule.check); check.line) {
        check.line(check_, *entry_, text);
    }
}

// Settles on one reason, the strongest winning: a non-zero exit status, then a failure line, a
// missing end banner, a missing required line, and last the check's own reason. It changes nothing
// in the Judge.
Judgement Judge::conclude(int status) const {
    const Rule& rule = entry_->test->rule;
    Judgement j;
    std::string reason;
    if (const CheckRule check = check_rule(rule.check); check.end) {
        // Runs first and whatever the status, because it also fills in the values, which a failed
        // test should still report. Its reason is overwritten by any found below.
        reason = check.end(check_, *entry_, j.values);
    }
    if (status != 0) {
        // A negative status stands for a signal. With status 2 and a failure line, the reason
        // reads: exit status 2: "the line".
        reason = status < 0 ? "ended by a signal" : "exit status " + number_text(status);
        if (bad_) {
            reason += ": " + quote(bad_text_);
        }
    } else if (bad_) {
        reason = quote(bad_text_);
    } else if (!end_banner_) {
        reason = "no end banner " + quote(rule.end_banner);
    } else {
        // Names the first missing line in the rule's order; if all came, the check's reason stays
        // as it is.
        for (size_t i = 0; i < required_.size(); ++i) {
            if (rule.required[i] && !required_[i]) {
                reason = "no " + quote(rule.required[i]) + " line";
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

// Judges output that is already collected. The lines must be in the order they came, since the
// first match decides which failure is quoted and which reading is kept.
Judgement judge(const PlanEntry& entry, const std::vector<Line>& lines, int status) {
    Judge judge(entry);
    for (const Line& line : lines) {
        judge.line(line.stream, line.text);
    }
    return judge.conclude(status);
}

} // namespace run
