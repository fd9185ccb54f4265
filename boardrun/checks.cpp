/*
 * Reads the output of single tests and decides whether what they measured is good enough. Each
 * Check is a pair of functions without captures: the first is given the output line by line and
 * gathers what it needs in a CheckState, the second turns that state into values, measurements and
 * a reason, where an empty reason means the check is met. Everything remembered between lines
 * lives in the CheckState, whose general-purpose fields mean something different in each check.
 * Measurements are recorded before the verdict on them, so a reading outside its limits is still
 * reported with its number.
 */
#include "checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace run {

namespace {

// Case counts; bluetooth_check therefore lowers both texts first.
bool contains(std::string_view line, std::string_view text) {
    return line.find(text) != std::string_view::npos;
}

// Empty text is blank too. The carriage return is included because a line from a terminal may end
// in one.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The decimal number at the start of `text` (after blanks), if any.
bool leading_number(std::string_view text, long& value) {
    // Skips blanks but not tabs, which is enough for numbers padded by a format such as %4d.
    size_t i = text.find_first_not_of(' ');
    if (i == std::string_view::npos) {
        return false;
    }
    const bool negative = text[i] == '-';
    // Adds 1 for a minus sign and 0 otherwise. The size is tested again afterwards because "-"
    // alone has nothing behind it.
    i += negative;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        return false;
    }
    long v = 0;
    // The bound stops the loop once v has nine significant digits, so v is at most 999999999 and
    // fits a 32-bit long. Further digits are left unread: "12345678901" gives 123456789. Whatever
    // follows the number is ignored, so "3812 mV" gives 3812.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 100000000;
         ++i) {
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

// The text after `prefix` when the standard-output line holds it.
bool after(std::string_view text, std::string_view prefix, std::string_view& rest) {
    const size_t at = text.find(prefix);
    if (at == std::string_view::npos) {
        return false;
    }
    // A view into the caller's line, not a copy: what must outlive the line has to be copied, as
    // backlight_check does.
    rest = text.substr(at + prefix.size());
    return true;
}

// Six pairs of hex digits with five colons make 17 characters, and the colons fall on indexes 2,
// 5, 8, 11 and 14, where i % 3 is 2. The length is tested first, so the loop looks at whole
// addresses only.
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
    // The colon must stand seven places after the dot: the dot itself and exactly six digits of
    // microseconds. In "1 - 12.345678: " the dash text is at 1, the dot at 6 and the colon at 13.
    // This checks the layout only; touch_check parses the numbers.
    const size_t dash = text.find(" - ");
    const size_t dot = text.find('.');
    const size_t colon = text.find(": ");
    return dash != std::string_view::npos && dot != std::string_view::npos && colon == dot + 7 &&
           dash < dot;
}

std::string number_text(long value) {
    return std::to_string(value);
}

std::string number_text(int value) {
    return std::to_string(value);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // tolower is undefined for negative values other than EOF, so a byte above 0x7f must pass
        // through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A reading of the test, judged against the limits `limits` gives it.
Measurement reading(const char* name, double value, const char* unit, record::Limits limits = {}) {
    Measurement m;
    m.name = name;
    m.value = value;
    m.unit = unit;
    m.limits = std::move(limits);
    // Refers to the copy inside m, because the parameter has just been moved from.
    const record::Limits& l = m.limits;
    // A limit counts only if it is set, so a reading without limits is met, and a limit of 0 still
    // counts. min and max accept the limit itself, above and below do not: with min 30 a value of
    // 30 is met, with above 30 it is not.
    m.met = !(l.min && value < *l.min) && !(l.max && value > *l.max) &&
            !(l.above && value <= *l.above) && !(l.below && value >= *l.below);
    return m;
}

// The most satellites GPS keeps a reading of (a receiver tracks a few dozen).
constexpr size_t most_satellites = 256;

// These prefixes are repeated in the required lists of catalog.cpp and must stay the same there,
// down to the blank at the end.
constexpr const char* brightness_prefix = "[backlight] brightness : ";
constexpr const char* rtc_write = "[RTC] write : ";
constexpr const char* rtc_read = "[RTC] read : ";

} // namespace

const Check backlight_check = {
    [](CheckState& s, const PlanEntry&, std::string_view text) {
        std::string_view rest;
        // The first matching line decides; later ones are ignored.
        if (!s.seen && after(text, brightness_prefix, rest)) {
            s.seen = true;
            s.text = std::string(rest);
        }
    },
    [](const CheckState& s, const PlanEntry& entry, Values& values,
       std::vector<Measurement>& measured) -> std::string {
        long level = 0;
        // Also the path when no brightness line came: the text is then empty and holds no number.
        // It returns before anything is recorded.
        if (!leading_number(s.text, level)) {
            return "brightness " + quote(s.text) + " is not a number";
        }
        values.emplace_back("brightness", level);
        record::Limits limits;
        limits.min = entry.number("min");
        measured.push_back(reading("brightness", static_cast<double>(level), "", limits));
        // The same comparison as the min limit in the measurement, so reason and measurement
        // agree: level 0 with min 1 gives "brightness 0 below 1".
        if (level < entry.number("min")) {
            return "brightness " + number_text(level) + " below " +
                   number_text(entry.number("min"));
        }
        return {};
    }};

// "[BATTERY] %4d mV"
const Check battery_check = {
    [](CheckState& s, const PlanEntry&, std::string_view text) {
        const size_t at = text.find("[BATTERY] ");
        if (!s.seen && at != std::string_view::npos && contains(text, " mV")) {
            // 10 is the length of "[BATTERY] ". seen becomes true only if a number follows, so a
            // matching line without one leaves the check open for a later reading. Once a number
            // is read, it stands.
            s.seen = leading_number(text.substr(at + 10), s.value);
        }
    },
    [](const CheckState& s, const PlanEntry& entry, Values& values,
       std::vector<Measurement>& measured) -> std::string {
        if (!s.seen) {
            return "no battery reading";
        }
        values.emplace_back("battery_mv", s.value);
        record::Limits limits;
        limits.min = entry.number("min");
        limits.max = entry.number("max");
        measured.push_back(reading("battery", static_cast<double>(s.value), "mV", limits));
        // Must match the inclusive limits given to the measurement above, or the record would show
        // a met reading beside a failure.
        if (s.value < entry.number("min") || s.value > entry.number("max")) {
            return "battery " + number_text(s.value) + " mV outside " +
                   number_text(entry.number("min")) + ".." + number_text(entry.number("max")) +
                   " mV";
        }
        return {};
    }};

const Check bluetooth_check = {
    [](CheckState& s, const PlanEntry& entry, std::string_view text) {
        // Case is ignored on both sides, so usb=0A12:0001 finds "ID 0a12:0001". One matching line
        // is enough and later lines cannot undo it.
        s.seen = s.seen || contains(lower(text), "id " + lower(entry.text("usb")));
        const size_t start = text.find_first_not_of(" \t");
        // substr cuts at the end of a short line, which then fails the length test. Only the start
        // of the line is examined, so a device name may follow. Each such line counts, and an
        // address printed twice counts twice.
        if (start != std::string_view::npos && is_bluetooth_address(text.substr(start, 17))) {
            ++s.count;
        }
    },
    [](const CheckState& s, const PlanEntry& entry, Values& values,
       std::vector<Measurement>& measured) -> std::string {
        values.emplace_back("bt_devices", s.count);
        record::Limits limits;
        limits.min = entry.number("devices");
        measured.push_back(reading("bt_devices", static_cast<double>(s.count), "", limits));
        // The missing module is named before the number of devices: without it a low count is only
        // a consequence.
        if (!s.seen) {
            return "lsusb does not list the module " + entry.text("usb");
        }
        if (s.count < entry.number("devices")) {
            return "the scan found " + number_text(s.count) +
                   (s.count == 1 ? " device, " : " devices, ") +
                   number_text(entry.number("devices")) + " wanted";
        }
        return {};
    }};

// "PRN= %d, CN: %d" once a second for each satellite heard; each satellite is kept once, with its
// best reading, in the order they were first heard.
const Check gps_check = {
    [](CheckState& s, const PlanEntry&, std::string_view text) {
        long prn = 0;
        long cn = 0;
        // The line as text of its own: sscanf needs its end.
        const std::string line(text.substr(0, 64));
        // Both numbers must be read; a line cut off after the satellite's number is not counted.
        if (std::sscanf(line.c_str(), "PRN= %ld, CN: %ld", &prn, &cn) == 2) {
            ++s.count;
            s.best = std::max(s.best, cn);
            auto heard = std::find_if(s.items.begin(), s.items.end(),
                                      [prn](const Measurement& m) { return m.prn == prn; });
            if (heard != s.items.end()) {
                // Only a better reading replaces the old one, in its old place. reading() returns
                // a new Measurement without the satellite's number, so prn has to be set again, or
                // the next line of this satellite would not find it. The value can be dereferenced
                // because reading() sets it for each item kept here.
                if (cn > *heard->value) {
                    *heard = reading("satellite_cn", static_cast<double>(cn), "dB-Hz",
                                     heard->limits);
                    heard->prn = prn;
                }
            } else if (s.items.size() < most_satellites) {
                record::Limits limits;
                limits.above = gps_good_cn;
                s.items.push_back(reading("satellite_cn", static_cast<double>(cn), "dB-Hz", limits));
                s.items.back().prn = prn;
            }
        }
        // The verdict rests on the test's own line, not on the readings kept above.
        s.seen = s.seen || contains(text, "[GPS] Signal testing OK");
    },
    [](const CheckState& s, const PlanEntry&, Values& values,
       std::vector<Measurement>& measured) -> std::string {
        // count is the number of reading lines: two satellites heard in three successive seconds
        // give 6 here, while the measurement below gives 2.
        values.emplace_back("satellites", s.count);
        // How many satellites were heard: read, no limit.
        measured.push_back(reading("satellites", static_cast<double>(s.items.size()), ""));
        if (s.best >= 0) {
            values.emplace_back("best_cn", s.best);
            record::Limits limits;
            limits.above = gps_good_cn;
            measured.push_back(reading("best_cn", static_cast<double>(s.best), "dB-Hz", limits));
        }
        // Tells silence from weak signals: without one reading line there is no best value worth
        // printing.
        if (!s.seen) {
            return s.count == 0 ? "no satellite heard"
                                : "no satellite above " + number_text(gps_good_cn) +
                                      " dB-Hz (best CN " + number_text(s.best) + ")";
        }
        return {};
    }};

// Each sample "N - SECONDS.MICROSECONDS: X Y PRESSURE" is counted, and kept as four readings.
const Check touch_check = {
    [](CheckState& s, const PlanEntry&, std::string_view text) {
        if (!is_touch_sample(text)) {
            return;
        }
        // Counted before the numbers are parsed, so a sample that is not kept below still counts
        // towards touch_samples.
        ++s.count;
        const std::string line(text.substr(0, 128));
        long n = 0, seconds = 0, micro = 0, x = 0, y = 0, pressure = 0;
        // Six conversions are needed: sample, two parts of the time, and three readings. Room is
        // checked for all four measurements at once, so a sample is kept whole or not at all.
        if (std::sscanf(line.c_str(), "%ld - %ld.%ld: %ld %ld %ld", &n, &seconds, &micro, &x, &y,
                        &pressure) != 6 ||
            n < 1 || s.items.size() + 4 > most_items) {
            return;
        }
        // The fraction has six digits, so its leading zeros may be lost in the number: "12.012345"
        // is read as 12 and 12345, and 12 + 12345 / 1e6 is 12.012345 again.
        const double time = static_cast<double>(seconds) + static_cast<double>(micro) / 1e6;
        // The loop variable is a copy because elements of an initializer list are const and could
        // be neither changed nor moved from.
        for (Measurement m : {reading("touch_x", static_cast<double>(x), "px"),
                              reading("touch_y", static_cast<double>(y), "px"),
                              reading("touch_pressure", static_cast<double>(pressure), ""),
                              reading("touch_time", time, "s")}) {
            // The shared sample number ties the four readings together in the record.
            m.sample = n;
            s.items.push_back(std::move(m));
        }
    },
    [](const CheckState& s, const PlanEntry&, Values& values,
       std::vector<Measurement>& measured) -> std::string {
        values.emplace_back("samples", s.count);
        record::Limits limits;
        limits.min = touch_samples;
        measured.push_back(reading("samples", static_cast<double>(s.count), "", limits));
        if (s.count < touch_samples) {
            return number_text(s.count) + " samples of " + number_text(touch_samples);
        }
        return {};
    }};

// seen/flag: the write line came, and was empty; other/count: the same for the read.
const Check rtc_check = {[](CheckState& s, const PlanEntry&, std::string_view text) {
                             std::string_view rest;
                             if (!s.seen && after(text, rtc_write, rest)) {
                                 s.seen = true;
                                 // Remembers that the line came but carried no time. A line that
                                 // never came leaves flag false, so the second function does not
                                 // complain about it.
                                 s.flag = blank(rest);
                             }
                             if (!s.other && after(text, rtc_read, rest)) {
                                 s.other = true;
                                 // The bool is stored as 0 or 1 in a field that other checks count
                                 // with; here 1 means an empty reading.
                                 s.count = blank(rest);
                             }
                         },
                         [](const CheckState& s, const PlanEntry&, Values&,
                            std::vector<Measurement>&) -> std::string {
                             // If both lines were empty, only the write is reported.
                             if (s.flag) {
                                 return "empty clock reading after " + quote(rtc_write);
                             }
                             if (s.count) {
                                 return "empty clock reading after " + quote(rtc_read);
                             }
                             return {};
                         }};

// The modem utility's answer: any line that is neither a banner nor the test's header.
const Check modem_check = {[](CheckState& s, const PlanEntry&, std::string_view text) {
                               // Any other line counts as an answer, even one that reports an
                               // error: such texts are for the failure lists of GSM and DIAL,
                               // which share this check. Blank lines do not count, so a modem that
                               // sends only line ends has not answered.
                               s.seen =
                                   s.seen || (!blank(text) && !contains(text, "] start ") &&
                                              !contains(text, "] end ") &&
                                              !contains(text, " print GSM firmware version: "));
                           },
                           [](const CheckState& s, const PlanEntry&, Values&,
                              std::vector<Measurement>&) -> std::string {
                               return s.seen ? "" : "no answer from the modem";
                           }};

std::string quote(std::string_view text) {
    // The blank at the end of a prefix goes too, so rtc_write is shown as "[RTC] write :" in a
    // reason.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::string out = "\"";
    for (char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, so below
        // 0x20, and UTF-8 text would turn into question marks. Quotation marks inside the text are
        // not escaped.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
    return out + "\"";
}

} // namespace run
