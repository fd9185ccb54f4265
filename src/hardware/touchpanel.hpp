#pragma once

// Prints twenty filtered touch samples from the touch panel ($TSLIB_TSDEVICE, else
// /dev/input/event1). Ends the process with status 1 when the panel cannot be opened, the
// filter chain cannot be built or reading fails.
void touchpanel_test();
