/*
 * Defines the wireless test as an empty function that returns immediately.
 */
#include "tests/wireless.hpp"

void wireless_test() {}
