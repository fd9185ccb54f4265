// Each test's own check beyond its rule's lines (the table of tests names them): what it reads as
// the lines pass, the settings it judges them by, and its reason when they fail.
#pragma once

#include "catalog.hpp"

namespace run {

extern const Check backlight_check;
extern const Check battery_check;
extern const Check bluetooth_check;
extern const Check gps_check;
extern const Check touch_check;
extern const Check rtc_check;
extern const Check modem_check;

// A line as a reason: quoted, trailing carriage return and blanks dropped.
std::string quote(std::string_view text);

} // namespace run
