// What boardrun knows about each of boardtest's tests: its kind, the devices it uses, its
// default time limit, what the operator is told and asked, and the rule that judges its lines.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace run {

enum class Kind {
    automatic,       // judged from its lines alone
    operator_acted,  // a person must act (press a key, touch the panel, take the call)
    operator_judged, // a person must look and answer
    placeholder,     // the tool checks nothing: skipped
};

const char* kind_name(Kind kind);

// The devices a test uses, as bits; tests that share none may run side by side.
enum Device : unsigned {
    dev_backlight = 1u << 0,
    dev_leds = 1u << 1,
    dev_vibrator = 1u << 2,
    dev_bluetooth = 1u << 3,
    dev_rtc = 1u << 4,
    dev_battery = 1u << 5,
    dev_power_key = 1u << 6,
    dev_911_key = 1u << 7,
    dev_gps = 1u << 8,
    dev_console = 1u << 9,
    dev_framebuffer = 1u << 10,
    dev_graphics_chip = 1u << 11,
    dev_touchscreen = 1u << 12,
    dev_modem = 1u << 13,
};
constexpr int device_count = 14;
// The device's name as --list shows it.
const char* device_name(int bit);

// Extra checks beyond the rule's lines, each with its own values and settings.
enum class Check { none, backlight, battery, bluetooth, gps, touch, rtc, modem };

// The plan settings a test takes besides timeout and retries.
enum Setting : unsigned {
    set_answer = 1u << 0,  // seconds the operator has to answer (operator tests)
    set_min = 1u << 1,     // BATTERY: lowest good reading, mV
    set_max = 1u << 2,     // BATTERY: highest good reading, mV
    set_usb = 1u << 3,     // BLUETOOTH: the module's USB id that lsusb must list
    set_devices = 1u << 4, // BLUETOOTH: devices the scan must find
};

// How the lines of one run are judged; every text is matched anywhere in a line.
struct Rule {
    const char* end_banner;
    std::array<const char*, 3> required; // each must appear (in this order of report)
    std::array<const char*, 7> failures; // a standard-output line holding one fails the test
    bool stderr_fails;                   // a line on standard error fails the test
    Check check;
};

struct TestInfo {
    const char* name;
    Kind kind;
    unsigned devices;
    double time_limit; // seconds
    unsigned settings;
    Rule rule;
    const char* instruction; // told the operator before the run
    const char* question;    // asked after it (operator-judged tests)
};

// Every test of boardtest, in its own order.
extern const std::array<TestInfo, 19> tests;

// The test of that exact name, or nullptr.
const TestInfo* find_test(std::string_view name);

// Defaults of the judging settings.
constexpr long default_battery_min_mv = 3300;       // a Li-ion cell well above its cut-off
constexpr long default_battery_max_mv = 4250;       // a full cell, with room for the gauge's error
constexpr const char* default_bt_usb = "0a12:0001"; // the CSR module
constexpr long default_bt_devices = 1;
constexpr double default_answer_seconds = 30;
constexpr int touch_samples = 20;
constexpr int gps_good_cn = 44; // a satellite heard above this passes

} // namespace run
