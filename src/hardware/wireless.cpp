/*
 * The body is empty, so a call has no effect at all.
 */
#include "hardware/wireless.hpp"

void wireless_test() {}
