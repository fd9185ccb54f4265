#pragma once

// Reads the display backlight's actual brightness once and prints it.
// Ends the process with status -1 when the read fails.
void backlight_test();
