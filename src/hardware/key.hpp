#pragma once

// Waits for input on the power key's device and reports the key as pressed.
void keypower_test();
// Waits for input on the 911 key's device and reports the key as pressed.
void key911_test();

// Blocks on the input device `device` until one read delivers input. Returns after a read that
// brought at least one whole input event; on any failure ends the process with status 1.
void wait_key_press(const char* device, const char* tag);
