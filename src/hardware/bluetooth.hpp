#pragma once

// Powers the Bluetooth module through its power and reset nodes, then lists the USB devices and
// scans for Bluetooth devices in range. Ends the process with status -1 when a write fails.
void bluetooth_test();
