#include "board.hpp"

namespace sim {

void make_healthy(Board& board) {
    // Lights: the backlight at full brightness (the PCF50633 counts to 63), LEDs and vibrator off.
    board.attribute("/sys/class/backlight/pcf50633-bl/actual_brightness", "63\n");
    board.attribute("/sys/class/leds/tango-aux:red/brightness", "0\n");
    board.attribute("/sys/class/leds/tango-power:blue/brightness", "0\n");
    board.attribute("/sys/class/leds/tango-power:orange/brightness", "0\n");
    board.attribute("/sys/class/leds/rumba:vibrator/brightness", "0\n");

    // The modem utility and its prepared inputs.
    board.add_tool("phonectl");
    board.work_file("printCGMR", "AT+CGMR\n");
    board.work_file("dialout", "dial 112\nhangup\n");
}

} // namespace sim
