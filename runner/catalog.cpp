#include "catalog.hpp"

namespace run {

namespace {

constexpr const char* device_names[device_count] = {
    "backlight", "leds", "vibrator", "bluetooth",   "rtc",           "battery",     "power-key",
    "911-key",   "gps",  "console",  "framebuffer", "graphics-chip", "touchscreen", "modem",
};

constexpr unsigned limits = 0; // no setting beyond timeout and retries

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

// The time limits are the test's own documented waits and bounds with a margin: a test without
// waits gets ten seconds; one that waits for a person gets the time a person needs.
const std::array<TestInfo, 19> tests = {{
    {"BACKLIGHT",
     Kind::automatic,
     dev_backlight,
     10,
     limits,
     {"[BACKLIGHT] end test", {"[backlight] brightness : "}, {"error"}, false, Check::backlight},
     nullptr,
     nullptr},
    // Three LEDs lit one second each.
    {"LED",
     Kind::operator_judged,
     dev_leds,
     15,
     set_answer,
     {"[LED] end test", {"[led-aux-bar] turn on"}, {"[led-aux-bar] error"}, false, Check::none},
     "Watch the LEDs: red, blue and orange light for one second each.",
     "Did the red, blue and orange LEDs light one after the other?"},
    // The key tests wait, without a bound of their own, for a person to press the key.
    {"KEY911",
     Kind::operator_acted,
     dev_911_key,
     30,
     limits,
     {"[KEY911] end test", {"[KEY911] Key Press Down!!"}, {}, true, Check::none},
     "Press the 911 key.",
     nullptr},
    {"KEYPOWER",
     Kind::operator_acted,
     dev_power_key,
     30,
     limits,
     {"[KEYPOWER] end test", {"[KEYPOWER] Key Press Down!!"}, {}, true, Check::none},
     "Press the power key.",
     nullptr},
    // Two pauses of two seconds.
    {"RTC",
     Kind::automatic,
     dev_rtc,
     15,
     limits,
     {"[RTC] end test", {"[RTC] write : ", "[RTC] read : "}, {}, true, Check::rtc},
     nullptr,
     nullptr},
    // Two seconds of vibration.
    {"VIBRATOR",
     Kind::operator_judged,
     dev_vibrator,
     10,
     set_answer,
     {"[VIBRATOR] end test", {}, {"[VIBRATOR] error"}, false, Check::none},
     "Hold the board: the vibrator runs for two seconds.",
     "Did the vibrator run for about two seconds?"},
    {"NORFLASH",
     Kind::placeholder,
     0,
     10,
     limits,
     {"[NORFLASH] end test", {}, {}, false, Check::none},
     nullptr,
     nullptr},
    {"SENSOR",
     Kind::placeholder,
     0,
     10,
     limits,
     {"[SENSOR] end test", {}, {}, false, Check::none},
     nullptr,
     nullptr},
    {"SDCARD",
     Kind::placeholder,
     0,
     10,
     limits,
     {"[SDCARD] end test", {}, {}, false, Check::none},
     nullptr,
     nullptr},
    // Twenty samples, as long as a person takes to touch the panel.
    {"TOUCHPANEL",
     Kind::operator_acted,
     dev_touchscreen,
     60,
     limits,
     {"[TOUCHPANEL] end test", {}, {"ts_open error", "ts_config error"}, true, Check::touch},
     "Touch the panel and move along it until twenty samples are read.",
     nullptr},
    // The console switch, then three colours of two seconds each.
    {"LCD",
     Kind::operator_judged,
     dev_console | dev_framebuffer,
     30,
     set_answer,
     {"[LCD] end test",
      {"[LCD] show red", "[LCD] show green", "[LCD] show blue"},
      {"failed to save current console", "failed to open fb"},
      true,
      Check::none},
     "Watch the panel: red, green and blue for two seconds each.",
     "Did the panel show red, then green, then blue?"},
    {"AUDIO",
     Kind::placeholder,
     0,
     10,
     limits,
     {"[AUDIO] end test", {}, {}, false, Check::none},
     nullptr,
     nullptr},
    // Stage 2 and 3 take seconds (one-second reads, ten seconds at most for the first sentence);
    // the signal stage reads up to 180 lines while the receiver speaks once a second.
    {"GPS",
     Kind::automatic,
     dev_gps,
     120,
     limits,
     {"[GPS] end test",
      {"[GPS] Power on ok", "[GPS] NMEA data receive OK", "[GPS] Cold start testing OK"},
      {"[GPS] Power on failed", "[GPS] Can't Open GPS sysfs power control",
       "[GPS] NMEA data receive failed 00", "[GPS] Cold start testing failed", "Discarding \""},
      false,
      Check::gps},
     nullptr,
     nullptr},
    {"GSM",
     Kind::automatic,
     dev_modem,
     30,
     limits,
     {"[GSM] end test", {" print GSM firmware version: "}, {"ERROR"}, true, Check::modem},
     nullptr,
     nullptr},
    // The call itself: as long as the modem takes to dial and hang up.
    {"DIAL",
     Kind::operator_acted,
     dev_modem,
     60,
     limits,
     {"[GSM] end dial test", {}, {"ERROR", "unknown command"}, true, Check::modem},
     "The board dials out: check that the call comes through.",
     nullptr},
    // One second after the power writes, then the USB list and a scan of about ten seconds.
    {"BLUETOOTH",
     Kind::automatic,
     dev_bluetooth,
     40,
     set_usb | set_devices,
     {"[BLUETOOTH] end test", {}, {"[BLUETOOTH] error"}, false, Check::bluetooth},
     nullptr,
     nullptr},
    {"WIRELESS",
     Kind::placeholder,
     0,
     10,
     limits,
     {"[WIRELESS] end test", {}, {}, false, Check::none},
     nullptr,
     nullptr},
    // One mebibyte of video memory and 100 commands, each wait bounded by one second.
    {"GRAPHICS",
     Kind::automatic,
     dev_framebuffer | dev_graphics_chip,
     20,
     limits,
     {"[GRAPHICS] end test",
      {"[GRAPHICS] VRAM => ok", "[GRAPHICS] CMDQ => ok"},
      {"=> fail", "error open fb0", "error FBIOGET_FSCREENINFO", "error open mem", "error mmap fb",
       "error mmap mmio"},
      false,
      Check::none},
     nullptr,
     nullptr},
    // Ten readings of a sysfs attribute.
    {"BATTERY",
     Kind::automatic,
     dev_battery,
     10,
     set_min | set_max,
     {"[BATTERY] end test", {}, {"Fail"}, false, Check::battery},
     nullptr,
     nullptr},
}};

const TestInfo* find_test(std::string_view name) {
    for (const TestInfo& test : tests) {
        if (name == test.name) {
            return &test;
        }
    }
    return nullptr;
}

} // namespace run
