#pragma once

#include <array>

struct tsdev;

// Builds the touch panel's filter chain from the program's own description rather than from
// the library's configuration file: input (raw, grab_events=1), pthres (pmin=1), variance
// (delta=30), dejitter (delta=100), linear. Stops at the first module that fails and returns its
// result; 0 when all five are attached.
int ts_load_builtins(tsdev* ts);

// The configuration step of the touch panel test (the library has a ts_config of its own, which
// reads its configuration file): the calibration is checked, then the built-in chain is built.
// A calibration the chain cannot use is refused, with a line on standard error, and the result
// is then -1.
int touchpanel_config(tsdev* ts);

// The seven numbers of a calibration file as the library's linear module reads them: decimal
// numbers apart by white space, up to the first that cannot be read; the numbers not read keep
// the values that leave coordinates unchanged (1 0 0 0 1 0 1), as they do without the file.
std::array<int, 7> touchpanel_read_calibration(const char* path);

// Why the linear module cannot use a calibration, which it applies to every sample as
// x' = (a[2] + a[0] x + a[1] y) / a[6] and y' = (a[5] + a[3] x + a[4] y) / a[6] in 32-bit
// arithmetic: a divisor of 0, or one of -1 with a numerator that can be -2147483648 (both end
// the process). Null when it can.
const char* touchpanel_calibration_fault(const std::array<int, 7>& a);
