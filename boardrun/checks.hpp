// Each test's own check beyond its rule's lines (the table of tests names them): what it reads as
// the lines pass, the settings it judges them by, and its reason when they fail.
#pragma once

#include "rules.hpp"

#include <shared-limits.hpp>

namespace run {

extern const Check backlight_check;
extern const Check battery_check;
extern const Check bluetooth_check;
extern const Check gps_check;
extern const Check touch_check;
extern const Check rtc_check;
extern const Check modem_check;

constexpr int touch_samples = 20; // TOUCHPANEL reads so many
constexpr int gps_good_cn = shared_limits::gps_strong_cn; // dB-Hz: above it passes GPS

// A line as a reason: quoted, trailing carriage return and blanks dropped.
std::string quote(std::string_view text);

} // namespace run
