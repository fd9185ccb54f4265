#pragma once

// Lights the red, blue and orange LEDs for one second each, after printing the red one's
// brightness. Ends the process with status -1 when switching the orange LED off fails.
void led_test();
