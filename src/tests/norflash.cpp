/*
 * Defines the NOR flash test as an empty function, touching no hardware.
 */
#include "tests/norflash.hpp"

void norflash_test() {}
