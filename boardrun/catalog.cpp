#include "catalog.hpp"

#include "checks.hpp"

#include <iterator>

namespace run {

namespace {

constexpr const char* device_names[device_count] = {
    "backlight", "leds", "vibrator", "bluetooth",   "rtc",           "battery",     "power-key",
    "911-key",   "gps",  "console",  "framebuffer", "graphics-chip", "touchscreen", "modem",
};

// Lists end with a null entry.
constexpr const char* const nothing[] = {nullptr};
constexpr Setting no_settings[] = {{}};

// The operator-judged tests' time to answer.
constexpr Setting answer_settings[] = {{"answer", Setting::Kind::seconds, 0.001, 86400, "30", "s",
                                        "time the operator has to answer", nullptr},
                                       {}};

} // namespace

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

const char* device_name(int bit) {
    return bit >= 0 && bit < device_count ? device_names[bit] : "?";
}

namespace {

// The time limits are the test's own documented waits and bounds with a margin: a test without
// waits gets ten seconds; one that waits for a person gets the time a person needs.
constexpr const char* backlight_required[] = {"[backlight] brightness : ", nullptr};
constexpr const char* backlight_failures[] = {"error", nullptr};
constexpr const char* led_required[] = {"[led-aux-bar] turn on", nullptr};
constexpr const char* led_failures[] = {"[led-aux-bar] error", nullptr};
constexpr const char* key911_required[] = {"[KEY911] Key Press Down!!", nullptr};
constexpr const char* keypower_required[] = {"[KEYPOWER] Key Press Down!!", nullptr};
constexpr const char* rtc_required[] = {"[RTC] write : ", "[RTC] read : ", nullptr};
constexpr const char* vibrator_failures[] = {"[VIBRATOR] error", nullptr};
constexpr const char* touch_failures[] = {"ts_open error", "ts_config error", nullptr};
constexpr const char* lcd_required[] = {"[LCD] show red", "[LCD] show green", "[LCD] show blue",
                                        nullptr};
constexpr const char* lcd_failures[] = {"failed to save current console", "failed to open fb",
                                        nullptr};
constexpr const char* gps_required[] = {"[GPS] Power on ok", "[GPS] NMEA data receive OK",
                                        "[GPS] Cold start testing OK", nullptr};
constexpr const char* gps_failures[] = {"[GPS] Power on failed",
                                        "[GPS] Can't Open GPS sysfs power control",
                                        "[GPS] NMEA data receive failed 00",
                                        "[GPS] Cold start testing failed",
                                        "Discarding \"",
                                        nullptr};
constexpr const char* gsm_required[] = {" print GSM firmware version: ", nullptr};
constexpr const char* gsm_failures[] = {"ERROR", nullptr};
constexpr const char* dial_failures[] = {"ERROR", "unknown command", nullptr};
constexpr const char* bluetooth_failures[] = {"[BLUETOOTH] error", nullptr};
constexpr const char* graphics_required[] = {"[GRAPHICS] VRAM => ok", "[GRAPHICS] CMDQ => ok",
                                             nullptr};
constexpr const char* graphics_failures[] = {
    "=> fail",        "error open fb0", "error FBIOGET_FSCREENINFO",
    "error open mem", "error mmap fb",  "error mmap mmio",
    nullptr};
constexpr const char* battery_failures[] = {"Fail", nullptr};

constexpr Setting bluetooth_settings[] = {
    {"usb", Setting::Kind::usb_id, 0, 0, "0a12:0001", "",
     "the module's USB id that lsusb must list", nullptr},
    {"devices", Setting::Kind::count, 0, 1000, "1", "", "devices the scan must find", nullptr},
    {}};
constexpr Setting battery_settings[] = {
    {"min", Setting::Kind::count, 0, 10000, "3300", "mV", "lowest good reading", "max"},
    {"max", Setting::Kind::count, 0, 10000, "4250", "mV", "highest good reading", nullptr},
    {}};

const TestInfo table[] = {
    {"BACKLIGHT",
     Kind::automatic,
     dev_backlight,
     10,
     no_settings,
     {"[BACKLIGHT] end test", backlight_required, backlight_failures, false, &backlight_check},
     nullptr,
     nullptr},
    // Three LEDs lit one second each.
    {"LED",
     Kind::operator_judged,
     dev_leds,
     15,
     answer_settings,
     {"[LED] end test", led_required, led_failures, false, nullptr},
     "Watch the LEDs: red, blue and orange light for one second each.",
     "Did the red, blue and orange LEDs light one after the other?"},
    // The key tests wait, without a bound of their own, for a person to press the key.
    {"KEY911",
     Kind::operator_acted,
     dev_911_key,
     30,
     no_settings,
     {"[KEY911] end test", key911_required, nothing, true, nullptr},
     "Press the 911 key.",
     nullptr},
    {"KEYPOWER",
     Kind::operator_acted,
     dev_power_key,
     30,
     no_settings,
     {"[KEYPOWER] end test", keypower_required, nothing, true, nullptr},
     "Press the power key.",
     nullptr},
    // Two pauses of two seconds.
    {"RTC",
     Kind::automatic,
     dev_rtc,
     15,
     no_settings,
     {"[RTC] end test", rtc_required, nothing, true, &rtc_check},
     nullptr,
     nullptr},
    // Two seconds of vibration.
    {"VIBRATOR",
     Kind::operator_judged,
     dev_vibrator,
     10,
     answer_settings,
     {"[VIBRATOR] end test", nothing, vibrator_failures, false, nullptr},
     "Hold the board: the vibrator runs for two seconds.",
     "Did the vibrator run for about two seconds?"},
    {"NORFLASH",
     Kind::placeholder,
     0,
     10,
     no_settings,
     {"[NORFLASH] end test", nothing, nothing, false, nullptr},
     nullptr,
     nullptr},
    {"SENSOR",
     Kind::placeholder,
     0,
     10,
     no_settings,
     {"[SENSOR] end test", nothing, nothing, false, nullptr},
     nullptr,
     nullptr},
    {"SDCARD",
     Kind::placeholder,
     0,
     10,
     no_settings,
     {"[SDCARD] end test", nothing, nothing, false, nullptr},
     nullptr,
     nullptr},
    // Twenty samples, as long as a person takes to touch the panel.
    {"TOUCHPANEL",
     Kind::operator_acted,
     dev_touchscreen,
     60,
     no_settings,
     {"[TOUCHPANEL] end test", nothing, touch_failures, true, &touch_check},
     "Touch the panel and move along it until twenty samples are read.",
     nullptr},
    // The console switch, then three colours of two seconds each.
    {"LCD",
     Kind::operator_judged,
     dev_console | dev_framebuffer,
     30,
     answer_settings,
     {"[LCD] end test", lcd_required, lcd_failures, true, nullptr},
     "Watch the panel: red, green and blue for two seconds each.",
     "Did the panel show red, then green, then blue?"},
    {"AUDIO",
     Kind::placeholder,
     0,
     10,
     no_settings,
     {"[AUDIO] end test", nothing, nothing, false, nullptr},
     nullptr,
     nullptr},
    // Stage 2 and 3 take seconds (one-second reads, ten seconds at most for the first sentence);
    // the signal stage reads up to 180 lines while the receiver speaks once a second.
    {"GPS",
     Kind::automatic,
     dev_gps,
     120,
     no_settings,
     {"[GPS] end test", gps_required, gps_failures, false, &gps_check},
     nullptr,
     nullptr},
    {"GSM",
     Kind::automatic,
     dev_modem,
     30,
     no_settings,
     {"[GSM] end test", gsm_required, gsm_failures, true, &modem_check},
     nullptr,
     nullptr},
    // The call itself: as long as the modem takes to dial and hang up.
    {"DIAL",
     Kind::operator_acted,
     dev_modem,
     60,
     no_settings,
     {"[GSM] end dial test", nothing, dial_failures, true, &modem_check},
     "The board dials out: check that the call comes through.",
     nullptr},
    // One second after the power writes, then the USB list and a scan of about ten seconds.
    {"BLUETOOTH",
     Kind::automatic,
     dev_bluetooth,
     40,
     bluetooth_settings,
     {"[BLUETOOTH] end test", nothing, bluetooth_failures, false, &bluetooth_check},
     nullptr,
     nullptr},
    {"WIRELESS",
     Kind::placeholder,
     0,
     10,
     no_settings,
     {"[WIRELESS] end test", nothing, nothing, false, nullptr},
     nullptr,
     nullptr},
    // One mebibyte of video memory and 100 commands, each wait bounded by one second.
    {"GRAPHICS",
     Kind::automatic,
     dev_framebuffer | dev_graphics_chip,
     20,
     no_settings,
     {"[GRAPHICS] end test", graphics_required, graphics_failures, false, nullptr},
     nullptr,
     nullptr},
    // Ten readings of a sysfs attribute.
    {"BATTERY",
     Kind::automatic,
     dev_battery,
     10,
     battery_settings,
     {"[BATTERY] end test", nothing, battery_failures, false, &battery_check},
     nullptr,
     nullptr},
};

} // namespace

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
const TestList tests = {std::begin(table), std::end(table)};

const TestInfo* find_test(std::string_view name) {
    for (const TestInfo& test : tests) {
        if (name == test.name) {
            return &test;
        }
    }
    return nullptr;
}

} // namespace run
