/*
 * An empty function; a caller gets no output and no failure.
 */
#include "hardware/sensor.hpp"

void sensor_test() {}
