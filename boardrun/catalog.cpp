/*
 * Joins two sources into one constant table at compile time: hardware-tests.def, included several
 * times under different macros, and the rows of details, matched to it by name. A device's
 * position in the list is its bit in a test's device mask; the device functions turn bits into
 * names and words, and parse_devices turns names into bits. A test without a row, or a row too
 * many, stops the build. The table has static storage, so pointers that find_test and the test
 * list hand out stay valid for the whole run.
 */
#include "catalog.hpp"

#include "checks.hpp"

#include <iterator>

namespace run {

namespace {

// Each DEVICE line expands to its listed name alone, so the order of the list is the order of the
// bits: the third device is index 2 and mask 1u << 2. Moving a line in the list renumbers the
// devices after it.
constexpr const char* device_names[device_count] = {
#define DEVICE(id, listed, words) listed,
#include "hardware-tests.def"
#undef DEVICE
};

// The same lines in the same order as device_names, so one bit indexes both arrays.
constexpr const char* device_texts[device_count] = {
#define DEVICE(id, listed, words) words,
#include "hardware-tests.def"
#undef DEVICE
};

// Lists end with a null entry.
constexpr const char* const nothing[] = {nullptr};
// The inner braces make one entry with everything empty, which is the end mark itself. A test
// without failure texts still gets a list that can be walked, not a null pointer.
constexpr Failure no_failures[] = {{}};
constexpr Setting no_settings[] = {{}};

// The operator-judged tests' time to answer.
constexpr Setting answer_settings[] = {{"answer", Setting::Kind::seconds, 0.001, 86400, "30", "s",
                                        "time the operator has to answer", nullptr},
                                       {}};

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The return after it serves values outside the enumeration.
const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::automatic:
        return "automatic";
    case Kind::operator_acted:
        return "operator-acted";
    case Kind::operator_judged:
        return "operator-judged";
    case Kind::placeholder:
        return "placeholder";
    }
    return "?";
}

// Both ends are checked because callers pass a plain int: -1 and device_count give "?" and never
// index the array.
const char* device_name(int bit) {
    return bit >= 0 && bit < device_count ? device_names[bit] : "?";
}

const char* device_words(int bit) {
    return bit >= 0 && bit < device_count ? device_texts[bit] : "?";
}

// For "backlight,leds" the comma is at 9: the first name is the 9 characters before it and 10 are
// removed, leaving "leds", which has no comma and is taken whole. Names must match exactly, blanks
// included. A comma at the end is accepted, since nothing is left to read after it, but a leading
// or doubled comma yields an empty name, which is looked up like the others. On false, devices
// still holds the bits of the names read before the unknown one.
bool parse_devices(std::string_view list, unsigned& devices, std::string& unknown) {
    devices = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        int bit = 0;
        while (bit < device_count && name != device_names[bit]) {
            ++bit;
        }
        if (bit == device_count) {
            unknown = std::string(name);
            return false;
        }
        // OR makes a name given twice harmless. The shift is defined only while device_count is no
        // larger than the number of bits in unsigned.
        devices |= 1u << bit;
    }
    return true;
}

namespace {

// The time limits are the test's own documented waits and bounds with a margin: a test without
// waits gets ten seconds; one that waits for a person gets the time a person needs.
constexpr const char* backlight_required[] = {"[backlight] brightness : ", nullptr};
// Each entry pairs a text from the test's output with words for the reason; the words are null
// where the list gives none.
constexpr Failure backlight_failures[] = {{"error", "the backlight's brightness could not be read"}, {}};
constexpr const char* led_required[] = {"[led-aux-bar] turn on", nullptr};
constexpr Failure led_failures[] = {{"[led-aux-bar] error", "an LED could not be switched"}, {}};
constexpr const char* key911_required[] = {"[KEY911] Key Press Down!!", nullptr};
constexpr const char* keypower_required[] = {"[KEYPOWER] Key Press Down!!", nullptr};
// Both texts end in a blank and are repeated in checks.cpp, where rtc_check looks for them. It
// accepts output in which neither line came, so their presence is asked for only here. Change both
// places together.
constexpr const char* rtc_required[] = {"[RTC] write : ", "[RTC] read : ", nullptr};
constexpr Failure vibrator_failures[] = {{"[VIBRATOR] error", "the vibrator could not be switched"}, {}};
constexpr Failure touch_failures[] = {{"ts_open error", nullptr}, {"ts_config error", nullptr}, {}};
constexpr const char* lcd_required[] = {"[LCD] show red", "[LCD] show green", "[LCD] show blue",
                                        nullptr};
constexpr Failure lcd_failures[] = {{"failed to save current console", nullptr}, {"failed to open fb", nullptr}, {}};
constexpr const char* gps_required[] = {"[GPS] Power on ok", "[GPS] NMEA data receive OK",
                                        "[GPS] Cold start testing OK", nullptr};
constexpr Failure gps_failures[] = {{"[GPS] Power on failed", nullptr},
    {"[GPS] Can't Open GPS sysfs power control", nullptr},
    {"[GPS] NMEA data receive failed 00", nullptr},
    {"[GPS] Cold start testing failed", nullptr},
    {"Discarding \"", nullptr},
    {}};
constexpr const char* gsm_required[] = {" print GSM firmware version: ", nullptr};
constexpr Failure gsm_failures[] = {{"ERROR", nullptr}, {}};
constexpr Failure dial_failures[] = {{"ERROR", nullptr}, {"unknown command", nullptr}, {}};
constexpr Failure bluetooth_failures[] = {{"[BLUETOOTH] error", "the Bluetooth module's power could not be switched"}, {}};
constexpr const char* graphics_required[] = {"[GRAPHICS] VRAM => ok", "[GRAPHICS] CMDQ => ok",
                                             nullptr};
constexpr Failure graphics_failures[] = {
    {"=> fail", nullptr},        {"error open fb0", nullptr},
    {"error FBIOGET_FSCREENINFO", nullptr}, {"error open mem", nullptr},
    {"error mmap fb", nullptr},  {"error mmap mmio", nullptr},
    {}};
// A line with the first text also holds the second, so in a search from the top the entry with
// words is met before the bare one.
constexpr Failure battery_failures[] = {
    {"[BATTERY] Fail", "the battery's voltage could not be read"}, {"Fail", nullptr}, {}};

// bluetooth_check asks for these by the names "usb" and "devices", so a renamed setting must be
// renamed there too. With devices=0 a scan that finds nothing is enough, but the module must still
// be listed by lsusb.
constexpr Setting bluetooth_settings[] = {
    {"usb", Setting::Kind::usb_id, 0, 0, "0a12:0001", "",
     "the module's USB id that lsusb must list", nullptr},
    {"devices", Setting::Kind::count, 0, 1000, "1", "", "devices the scan must find", nullptr},
    {}};
// A backlight at brightness 0 is dark: min=0 takes any reading.
constexpr Setting backlight_settings[] = {
    {"min", Setting::Kind::count, 0, 1000000, "1", "", "lowest good brightness", nullptr}, {}};
// Both bounds are good readings: with the defaults 3300 and 4250 pass, 3299 and 4251 fail. The
// last field of min names its partner, max.
constexpr Setting battery_settings[] = {
    {"min", Setting::Kind::count, 0, 10000, "3300", "mV", "lowest good reading", "max"},
    {"max", Setting::Kind::count, 0, 10000, "4250", "mV", "highest good reading", nullptr},
    {}};

// What the list leaves to boardrun: how each test's lines are judged and what the operator is
// told and asked. Every test of the list has its row here (the table below finds it by name).
struct Details {
    // Must equal the name in the BOARDTEST line, letter for letter, as the macro looks it up by
    // that text.
    const char* name;
    const char* const* required;
    const Failure* failures;
    bool stderr_fails;
    // Null for a test that needs no code of its own to read its lines; the texts, and the question
    // if there is one, are then all this row gives to judge by.
    const Check* check;
    const char* instruction;
    const char* question;
    // Defaults to null, so a row gives it only where stopping the test halfway leaves the hardware
    // in a changed state.
    const char* interrupted_leaves = nullptr;
};

// Rows may stand in any order because they are found by name; the table takes its order from the
// list.
constexpr Details details[] = {
    {"BACKLIGHT", backlight_required, backlight_failures, false, &backlight_check, nullptr,
     nullptr},
    {"LED", led_required, led_failures, false, nullptr,
     "Watch the LEDs: red, blue and orange light for one second each.",
     "Did the red, blue and orange LEDs light one after the other?"},
    {"KEY911", key911_required, no_failures, true, nullptr, "Press the 911 key.", nullptr},
    {"KEYPOWER", keypower_required, no_failures, true, nullptr, "Press the power key.", nullptr},
    {"RTC", rtc_required, no_failures, true, &rtc_check, nullptr, nullptr},
    {"VIBRATOR", nothing, vibrator_failures, false, nullptr,
     "Hold the board: the vibrator runs for two seconds.",
     "Did the vibrator run for about two seconds?"},
    {"NORFLASH", nothing, no_failures, false, nullptr, nullptr, nullptr},
    {"SENSOR", nothing, no_failures, false, nullptr, nullptr, nullptr},
    {"SDCARD", nothing, no_failures, false, nullptr, nullptr, nullptr},
    {"TOUCHPANEL", nothing, touch_failures, true, &touch_check,
     "Touch the panel and move along it until twenty samples are read.", nullptr},
    {"LCD", lcd_required, lcd_failures, true, nullptr,
     "Watch the panel: red, green and blue for two seconds each.",
     "Did the panel show red, then green, then blue?"},
    {"AUDIO", nothing, no_failures, false, nullptr, nullptr, nullptr},
    // Stopped between its stop and start commands, the receiver stays stopped until a start
    // command or a power cycle.
    {"GPS", gps_required, gps_failures, false, &gps_check, nullptr, nullptr,
     "the GPS receiver stopped until a start command or a power cycle"},
    {"GSM", gsm_required, gsm_failures, true, &modem_check, nullptr, nullptr},
    {"DIAL", nothing, dial_failures, true, &modem_check,
     "The board dials out: check that the call comes through.", nullptr},
    {"BLUETOOTH", nothing, bluetooth_failures, false, &bluetooth_check, nullptr, nullptr},
    {"WIRELESS", nothing, no_failures, false, nullptr, nullptr, nullptr},
    {"GRAPHICS", graphics_required, graphics_failures, false, nullptr, nullptr, nullptr},
    {"BATTERY", nothing, battery_failures, false, &battery_check, nullptr, nullptr},
};

// The row of that name; a test of the list without one stops the build here.
constexpr const Details& details_of(std::string_view name) {
    // A string_view compared with a C string compares characters, not pointers, and works in a
    // constant expression.
    for (const Details& row : details) {
        if (name == row.name) {
            return row;
        }
    }
    // Reaching a throw means the expression is no longer constant, and since table is constexpr
    // the compiler rejects it. Nothing is thrown at run time from there.
    throw "a test of list/hardware-tests.def has no row in boardrun's details";
}

// Turns one line of the list into one table entry with its trailing comma. The name becomes text
// for the entry and for each lookup in details. The start and run arguments are not used here,
// while end becomes the first member of the rules. Devices, limit and settings are pasted as
// written, so the arrays and constants they name must be declared above the table.
#define BOARDTEST(name, start, end, run, kind, limit, devices, settings)                         \
    TestInfo{#name,                                                                            \
             Kind::kind,                                                                       \
             devices,                                                                          \
             limit,                                                                            \
             settings,                                                                         \
             {end, details_of(#name).required, details_of(#name).failures,                     \
              details_of(#name).stderr_fails, details_of(#name).check},                        \
             details_of(#name).instruction,                                                    \
             details_of(#name).question,                                                       \
             details_of(#name).interrupted_leaves},
constexpr TestInfo table[] = {
#include "hardware-tests.def"
};
#undef BOARDTEST
// Each test has found its row by now, so a larger details means a row left over: a twentieth row
// beside nineteen tests fails here. Without this check a row whose test was removed would stay
// unnoticed.
static_assert(std::size(table) == std::size(details), "a row of boardrun's details names no test");

} // namespace

// The lowest value keeps zero and negative limits out, and the highest is one day. The extern
// declaration in the header gives this constant external linkage; without it a const at namespace
// scope would be private to this file.
const Setting timeout_setting = {"timeout",
                                 Setting::Kind::seconds,
                                 0.001,
                                 86400,
                                 "",
                                 "s",
                                 "time limit (default: the test's own)",
                                 nullptr};
const Setting retries_setting = {"retries",
                                 Setting::Kind::count,
                                 0,
                                 max_retries,
                                 "0",
                                 "",
                                 "runs again after a failure (default: --retries)",
                                 nullptr};
// Holds two pointers into the table, the second one past its last entry, so a range-for walks it
// without copying. Both are constant expressions, so the list is ready before any dynamic
// initialisation runs.
const TestList tests = {std::begin(table), std::end(table)};

// Compares whole names with case: "gps" does not find GPS. Callers must handle the null result.
const TestInfo* find_test(std::string_view name) {
    for (const TestInfo& test : tests) {
        if (name == test.name) {
            return &test;
        }
    }
    return nullptr;
}

} // namespace run
