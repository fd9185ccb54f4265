// Calls gps_serial_setup once with the mode given as the argument, so that the tests can look at
// the serial line's attributes afterwards from the device side.

#include "hardware/gps.hpp"

#include <cstdlib>

int main(int argc, char* argv[]) {
    gps_serial_setup(argc > 1 ? std::atoi(argv[1]) : 1);
    return 0;
}
