// Where the board keeps the attributes and device nodes that boardtest uses.
// Public header of the simulated board (see board.hpp).
#pragma once

namespace sim::paths {

constexpr const char* backlight = "/sys/class/backlight/pcf50633-bl/actual_brightness";
constexpr const char* led_red = "/sys/class/leds/tango-aux:red/brightness";
constexpr const char* led_blue = "/sys/class/leds/tango-power:blue/brightness";
constexpr const char* led_orange = "/sys/class/leds/tango-power:orange/brightness";
constexpr const char* vibrator = "/sys/class/leds/rumba:vibrator/brightness";
constexpr const char* bt_power = "/sys/bus/platform/devices/rumba-pm-bt.0/power_on";
constexpr const char* bt_reset = "/sys/bus/platform/devices/rumba-pm-bt.0/reset";
constexpr const char* rtc_settime = "/sys/class/rtc/rtc0/settime";
constexpr const char* rtc_readtime = "/sys/class/rtc/rtc0/readtime";
constexpr const char* battery_voltage = "/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt";
constexpr const char* gps_power = "/sys/devices/platform/tango-pm-gps.0/power_on";
constexpr const char* gps_serial = "/dev/ttySAC1";
constexpr const char* key911 = "/dev/input/event0";
constexpr const char* keypower = "/dev/input/event2";

} // namespace sim::paths
