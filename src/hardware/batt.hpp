#pragma once

// Measures the battery voltage that the power-management unit reports.
void battery_test();

// Takes ten fresh readings of the voltage node at `path` and prints their average in
// millivolts, or a failure text (without a newline).
void get_voltage(const char* path);
