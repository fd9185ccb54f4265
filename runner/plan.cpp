/*
 * Turns plan text into a list of entries, or builds the list from the tests of the automatic kind
 * without any text. Each line is cut into words: the first picks the test, and the rest are
 * settings that apply writes over the defaults from default_entry. The number parsers leave their
 * output alone when they refuse, and parse_plan does the same with the caller's plan, so a failed
 * read changes nothing but the error. Reading stops at the first error, which carries its line
 * number.
 */
#include "plan.hpp"

#include <cctype>

namespace run {

namespace {

// The carriage return counts as a blank, so a plan with CRLF line ends reads the same as one with
// LF.
constexpr std::string_view blanks = " \t\r";

// Splits a line into words at blanks.
std::vector<std::string_view> words(std::string_view line) {
    // The words are views into the line, so they are valid only as long as the plan text is.
    std::vector<std::string_view> out;
    size_t at = 0;
    while ((at = line.find_first_not_of(blanks, at)) != std::string_view::npos) {
        const size_t end = line.find_first_of(blanks, at);
        out.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        // After the last word this is npos, and the next search from there finds nothing, which
        // ends the loop.
        at = end;
    }
    return out;
}

struct SettingRow {
    std::string_view key;
    // Bits matched against the test's settings; one bit in common is enough.
    unsigned needs; // 0: every test takes it
};

constexpr SettingRow setting_rows[] = {
    {"timeout", 0},   {"retries", 0},   {"answer", set_answer},   {"min", set_min},
    {"max", set_max}, {"usb", set_usb}, {"devices", set_devices},
};

// Applies one `key=value`; returns an error message, empty when it was taken.
std::string apply(PlanEntry& entry, std::string_view word) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        return "'" + std::string(word) + "' is not a setting (setting=value)";
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    const SettingRow* row = nullptr;
    for (const SettingRow& r : setting_rows) {
        if (r.key == key) {
            row = &r;
        }
    }
    // A setting that the test does not take gets the same message as one that does not exist.
    if (!row || (row->needs && !(entry.test->settings & row->needs))) {
        return "unknown setting '" + std::string(key) + "' for " + entry.test->name;
    }
    const std::string bad = "bad number '" + std::string(value) + "' for " + std::string(key);
    long count = 0;
    if (key == "timeout" || key == "answer") {
        double seconds = 0;
        // Zero is refused too: timeout=0 is an error, not a way to switch the limit off.
        if (!parse_seconds(value, seconds) || seconds <= 0) {
            return bad;
        }
        (key == "timeout" ? entry.timeout : entry.answer) = seconds;
    } else if (key == "usb") {
        // vendor:product, four hex digits each, as lsusb prints it.
        bool ok = value.size() == 9 && value[4] == ':';
        // A wrong length or a missing colon has already made ok false, so the loop does not run on
        // such a value.
        for (size_t i = 0; ok && i < value.size(); ++i) {
            ok = i == 4 || std::isxdigit(static_cast<unsigned char>(value[i]));
        }
        if (!ok) {
            return "bad USB id '" + std::string(value) + "' (vvvv:pppp)";
        }
        entry.bt_usb = std::string(value);
    } else if (!parse_count(value, count)) {
        return bad;
    } else if (key == "retries") {
        if (count > max_retries) {
            return bad + " (at most " + std::to_string(max_retries) + ")";
        }
        entry.retries = static_cast<int>(count);
    } else if (key == "min") {
        entry.battery_min = count;
    } else if (key == "max") {
        entry.battery_max = count;
    } else if (key == "devices") {
        entry.bt_devices = count;
    }
    return {};
}

} // namespace

// At most nine digits are taken, so the result is 999999999 or less and fits even a 32-bit long.
// Signs and blanks are refused.
bool parse_count(std::string_view text, long& value) {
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
    // A point needs digits on both sides: ".5" and "5." are both refused.
    if (!parse_count(whole, seconds) || (point != std::string_view::npos && fraction.empty()) ||
        fraction.size() > 6 || fraction.find_first_not_of("0123456789") != std::string_view::npos ||
        seconds > 86400) {
        return false;
    }
    double v = static_cast<double>(seconds);
    double scale = 0.1;
    // Each digit weighs a tenth of the one before: "2.25" gives 2 + 2 * 0.1 + 5 * 0.01.
    for (char c : fraction) {
        v += (c - '0') * scale;
        scale /= 10;
    }
    // Whole seconds were limited above, but 86400.5 passes that test and is caught here.
    if (v > 86400) {
        return false;
    }
    value = v;
    return true;
}

// The entry keeps a pointer to the test, so the test must outlive it.
PlanEntry default_entry(const TestInfo& test, int retries) {
    PlanEntry entry;
    entry.test = &test;
    entry.timeout = test.time_limit;
    entry.retries = retries;
    return entry;
}

bool parse_plan(std::string_view text, int retries, std::vector<PlanEntry>& plan,
                PlanError& error) {
    std::vector<PlanEntry> read;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        error = {1, "the plan starts with a byte-order mark: save it as plain text without one"};
        return false;
    }
    int number = 0;
    while (!text.empty()) {
        // Empty and comment lines count as well, so an error names the line as an editor shows it.
        ++number;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Done before the comment is cut off, so a NUL inside a comment is refused too.
        if (line.find('\0') != std::string_view::npos) {
            error = {number, "a NUL byte in the line: the plan is not text"};
            return false;
        }
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> w = words(line);
        if (w.empty()) {
            continue;
        }
        const TestInfo* test = find_test(w[0]);
        if (!test) {
            error = {number, "unknown test '" + std::string(w[0]) + "'"};
            return false;
        }
        PlanEntry entry = default_entry(*test, retries);
        for (size_t i = 1; i < w.size(); ++i) {
            // Settings are applied from left to right, so a repeated one keeps its last value.
            if (std::string message = apply(entry, w[i]); !message.empty()) {
                error = {number, std::move(message)};
                return false;
            }
        }
        // Checked once the whole line is applied, so min and max may come in either order, and a
        // bound given alone is compared with the default of the other.
        if (entry.battery_min > entry.battery_max) {
            error = {number, "min is above max"};
            return false;
        }
        read.push_back(std::move(entry));
    }
    plan = std::move(read);
    return true;
}

std::vector<PlanEntry> automatic_plan(int retries) {
    std::vector<PlanEntry> plan;
    for (const TestInfo& test : tests) {
        if (test.kind == Kind::automatic) {
            plan.push_back(default_entry(test, retries));
        }
    }
    return plan;
}

} // namespace run
