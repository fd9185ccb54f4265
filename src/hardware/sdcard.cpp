/*
 * Does nothing when called: the body is empty and prints no result.
 */
#include "hardware/sdcard.hpp"

void sdcard_test() {}
