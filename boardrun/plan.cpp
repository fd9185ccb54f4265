/*
 * Turns plan text into a list of entries, or into one error with its line number. `parse_plan`
 * cuts each line at `#`, splits it into words and treats the first as a `dut=` line, a `has=` line
 * or a test name. A test's entry starts from `default_entry`; `apply` then overrides one setting
 * per word through `find_setting` and `read_value`, and `in_order` compares the settings with each
 * other at the end. The helpers return bare messages, to which `parse_plan` adds the line.
 * `automatic_plan` builds its entries from the same defaults.
 */
#include "plan.hpp"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace run {

namespace {

// The carriage return counts as a blank, so a file with CRLF line ends reads the same.
constexpr std::string_view blanks = " \t\r";

// Splits a line into words at blanks.
std::vector<std::string_view> words(std::string_view line) {
    // The words are views into `line`, so they are valid only as long as the plan's text is.
    std::vector<std::string_view> out;
    size_t at = 0;
    while ((at = line.find_first_not_of(blanks, at)) != std::string_view::npos) {
        const size_t end = line.find_first_of(blanks, at);
        out.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        // At the last word `end` is npos, and the next search from there finds nothing, which ends
        // the loop.
        at = end;
    }
    return out;
}

// The declared setting of that name: timeout and retries for every test, then the test's own
// (its index among them in `own`, else -1).
const Setting* find_setting(const TestInfo& test, std::string_view name, int& own) {
    own = -1;
    for (const Setting* every : {&timeout_setting, &retries_setting}) {
        if (name == every->name) {
            return every;
        }
    }
    // The table ends at a setting whose name is null. The index also fits an entry's `texts` and
    // `numbers`, which default_entry fills in this order.
    for (int i = 0; test.settings[i].name; ++i) {
        if (name == test.settings[i].name) {
            own = i;
            return &test.settings[i];
        }
    }
    return nullptr;
}

// Reads `value` as `setting` says; returns an error message, empty when it was taken.
std::string read_value(const Setting& setting, std::string_view value, double& number) {
    const std::string name = setting.name;
    const std::string bad = "bad number '" + std::string(value) + "' for " + name;
    switch (setting.kind) {
    // An id such as 1a2b:3c4d has no numeric value: `number` stays as the caller set it, the range
    // check below is passed over, and the entry's text carries the id.
    case Setting::Kind::usb_id: {
        bool ok = value.size() == 9 && value[4] == ':';
        for (size_t i = 0; ok && i < value.size(); ++i) {
            ok = i == 4 || std::isxdigit(static_cast<unsigned char>(value[i]));
        }
        return ok ? "" : "bad USB id '" + std::string(value) + "' (vvvv:pppp)";
    }
    case Setting::Kind::seconds:
        if (!parse_seconds(value, number)) {
            return bad;
        }
        break;
    case Setting::Kind::count: {
        long count = 0;
        if (!parse_count(value, count)) {
            return bad;
        }
        number = static_cast<double>(count);
        break;
    }
    }
    if (number < setting.least) {
        return bad;
    }
    if (number > setting.most) {
        char most[32];
        std::snprintf(most, sizeof most, "%g", setting.most);
        return bad + " (at most " + most + ")";
    }
    return {};
}

// Applies one `key=value`; returns an error message, empty when it was taken.
std::string apply(PlanEntry& entry, std::string_view word) {
    // Only the first `=` splits, so `a=b=c` gives the key `a` and the value `b=c`. In `min = 5`
    // the blanks make three words, and `min` alone is refused here.
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        return "'" + std::string(word) + "' is not a setting (setting=value)";
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    int own = -1;
    const Setting* setting = find_setting(*entry.test, key, own);
    if (!setting) {
        return "unknown setting '" + std::string(key) + "' for " + entry.test->name;
    }
    double number = 0;
    if (std::string message = read_value(*setting, value, number); !message.empty()) {
        return message;
    }
    // These two are recognised by address and must be handled before the last branch: for them
    // `own` is -1, which is no index. A setting given twice keeps its last value.
    if (setting == &timeout_setting) {
        entry.timeout = number;
    } else if (setting == &retries_setting) {
        // parse_count takes at most nine digits, so the value fits an int.
        entry.retries = static_cast<int>(number);
    } else {
        entry.texts[static_cast<size_t>(own)] = std::string(value);
        entry.numbers[static_cast<size_t>(own)] = number;
    }
    return {};
}

// A setting that may not exceed another: false, with `error`, when it does.
bool in_order(const PlanEntry& entry, std::string& error) {
    // This needs the finished entry: checked word by word, a new minimum would be compared with a
    // default maximum that a later word replaces. Equal values pass.
    const Setting* settings = entry.test->settings;
    for (int i = 0; settings[i].name; ++i) {
        if (settings[i].not_above &&
            entry.numbers[static_cast<size_t>(i)] > entry.number(settings[i].not_above)) {
            error = std::string(settings[i].name) + " is above " + settings[i].not_above;
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_count(std::string_view text, long& value) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the loop needs no
    // overflow check. `value` is written only on success.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

bool parse_seconds(std::string_view text, double& value) {
    // Plain decimal: digits, then a point and digits if any (no sign, exponent or hex).
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    long seconds = 0;
    // `.5` fails on its empty whole part, `5.` on its empty fraction, and `1.2.3` because the
    // fraction `2.3` still holds a point.
    if (!parse_count(whole, seconds) || (point != std::string_view::npos && fraction.empty()) ||
        fraction.size() > 6 || fraction.find_first_not_of("0123456789") != std::string_view::npos ||
        seconds > 86400) {
        return false;
    }
    // `2.25` becomes 2 + 2 * 0.1 + 5 * 0.01.
    double v = static_cast<double>(seconds);
    double scale = 0.1;
    for (char c : fraction) {
        v += (c - '0') * scale;
        scale /= 10;
    }
    // `86400.5` passes the check on whole seconds and is caught only here.
    if (v > 86400) {
        return false;
    }
    value = v;
    return true;
}

PlanEntry default_entry(const TestInfo& test, int retries) {
    PlanEntry entry;
    entry.test = &test;
    entry.timeout = test.time_limit;
    entry.retries = retries;
    for (int i = 0; test.settings[i].name; ++i) {
        double number = 0;
        // The message is not looked at, so the fallbacks in the test table must be values that
        // read_value accepts.
        read_value(test.settings[i], test.settings[i].fallback, number);
        entry.texts.emplace_back(test.settings[i].fallback);
        entry.numbers.push_back(number);
    }
    return entry;
}

bool parse_plan(std::string_view text, int retries, std::vector<PlanEntry>& plan,
                PlanError& error, std::string* dut, unsigned* has) {
    // Entries gather here and replace `plan` only after the last line, which keeps the caller's
    // plan untouched on an error.
    std::vector<PlanEntry> read;
    unsigned devices = all_devices;
    // Left in place, the mark would stick to the first word and make a correct test name look
    // unknown.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        error = {1, "the plan starts with a byte-order mark: save it as plain text without one"};
        return false;
    }
    int number = 0;
    while (!text.empty()) {
        ++number;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Checked before the comment is cut off, so a NUL inside a comment is refused too.
        if (line.find('\0') != std::string_view::npos) {
            error = {number, "a NUL byte in the line: the plan is not text"};
            return false;
        }
        // A `#` starts a comment even in the middle of a word: `answer=2#0` is read as `answer=2`.
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> w = words(line);
        // Blank and comment lines have already been counted, so the numbers in errors match the
        // file.
        if (w.empty()) {
            continue;
        }
        if (w[0].substr(0, 4) == "dut=") {
            if (w.size() > 1 || !valid_identity(w[0].substr(4))) {
                error = {number, "a dut line holds one identity of 1 to 128 printable characters, "
                                 "no blank: dut=ID"};
                return false;
            }
            if (dut) {
                *dut = std::string(w[0].substr(4));
            }
            continue;
        }
        if (w[0].substr(0, 4) == "has=") {
            std::string unknown;
            if (w.size() > 1 || !parse_devices(w[0].substr(4), devices, unknown)) {
                error = {number, w.size() > 1 ? "a has line holds one list: has=DEVICE,DEVICE,..."
                                              : "unknown device '" + unknown +
                                                    "' (boardrun --list shows them)"};
                return false;
            }
            continue;
        }
        const TestInfo* test = find_test(w[0]);
        if (!test) {
            error = {number, "unknown test '" + std::string(w[0]) + "'"};
            return false;
        }
        // A test named on two lines gets two entries, each with its own settings.
        PlanEntry entry = default_entry(*test, retries);
        for (size_t i = 1; i < w.size(); ++i) {
            if (std::string message = apply(entry, w[i]); !message.empty()) {
                error = {number, std::move(message)};
                return false;
            }
        }
        if (std::string message; !in_order(entry, message)) {
            error = {number, std::move(message)};
            return false;
        }
        read.push_back(std::move(entry));
    }
    plan = std::move(read);
    if (has) {
        *has = devices;
    }
    return true;
}

std::string lacking(const TestInfo& test, unsigned has) {
    std::string reason;
    for (int bit = 0; bit < device_count; ++bit) {
        // With devices 0110 and `has` 0010, only bit 2 is left and named. A second missing device
        // is joined on with "and no".
        if (test.devices & ~has & (1u << bit)) {
            reason += (reason.empty() ? "this board has no " : " and no ");
            reason += device_words(bit);
        }
    }
    return reason;
}

std::vector<PlanEntry> automatic_plan(int retries) {
    std::vector<PlanEntry> plan;
    for (const TestInfo& test : tests) {
        // Tests of the other kinds run only when a plan names them.
        if (test.kind == Kind::automatic) {
            plan.push_back(default_entry(test, retries));
        }
    }
    return plan;
}

} // namespace run
