#pragma once

// Prints the real-time clock's settime and readtime nodes, each behind its own prefix.
void rtc_test();
