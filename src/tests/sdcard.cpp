/*
 * Defines the SD card test with an empty body, so it prints nothing itself.
 */
#include "tests/sdcard.hpp"

void sdcard_test() {}
