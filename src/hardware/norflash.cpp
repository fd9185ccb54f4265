/*
 * Has an empty body, so calling it returns at once without output.
 */
#include "hardware/norflash.hpp"

void norflash_test() {}
