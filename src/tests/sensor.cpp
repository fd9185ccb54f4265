/*
 * Defines the sensor test as an empty function that reads no device.
 */
#include "tests/sensor.hpp"

void sensor_test() {}
