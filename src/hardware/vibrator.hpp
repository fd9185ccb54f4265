#pragma once

// Runs the vibrator for two seconds. Ends the process with status -1 when switching it off fails.
void vibrator_test();
