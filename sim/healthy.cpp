#include "healthy.hpp"

#include "gps.hpp"
#include "paths.hpp"
#include "touch.hpp"

#include <linux/input.h>

namespace sim {

void add_bluetooth_module(Board& board) {
    // A CSR Bluetooth module on the board's USB host, as lsusb finds it in sysfs.
    board.add_device(
        "P: /devices/platform/s3c2410-ohci/usb1/1-1\n"
        "N: bus/usb/001/002\n"
        "E: DEVNAME=/dev/bus/usb/001/002\n"
        "E: DEVTYPE=usb_device\n"
        "E: SUBSYSTEM=usb\n"
        "A: busnum=1\n"
        "A: devnum=2\n"
        "A: idVendor=0a12\n"
        "A: idProduct=0001\n"
        "A: manufacturer=Cambridge Silicon Radio\\n\n"
        "A: product=BT module\\n\n"
        "A: speed=12\n"
        "A: dev=189:1\n"
        "H: descriptors=12010002E0010140120A010091880002000109022700010100E0320904000003"
        "E0010100070581031000010705820240000107050202400001\n");
}

HealthyBoard make_healthy(Board& board, bool long_session) {
    // Lights: the backlight at full brightness (the PCF50633 counts to 63), LEDs and vibrator off.
    board.attribute(paths::backlight, "63\n");
    board.attribute(paths::led_red, "0\n");
    board.attribute(paths::led_blue, "0\n");
    board.attribute(paths::led_orange, "0\n");
    board.attribute(paths::vibrator, "0\n");

    // The modem utility and its prepared inputs.
    board.add_tool("phonectl");
    board.work_file("printCGMR", "AT+CGMR\n");
    board.work_file("dialout", "dial 112\nhangup\n");

    // Bluetooth: powered through sysfs, on USB, one device in range.
    board.attribute(paths::bt_power, "1\n");
    board.attribute(paths::bt_reset, "1\n");
    add_bluetooth_module(board);
    board.add_tool("hcitool");

    board.attribute(paths::rtc_settime, "2026-12-14 08:00:00\n");
    board.attribute(paths::rtc_readtime, "2026-12-14 08:00:04\n");
    board.attribute(paths::battery_voltage, "3912\n");

    GpsScenario gps = healthy_gps();
    if (long_session) {
        // A plain power attribute: each run writes "1" over its first byte and reads the same
        // answer back.
        gps.cycles = true;
        gps.power = GpsScenario::Power::missing;
    }
    add_gps(board, gps);
    if (long_session) {
        board.attribute(paths::gps_power, gps.readback);
    }
    auto framebuffer = std::make_shared<const FramebufferScenario>();
    const auto display = add_display(board, ConsoleScenario{}, *framebuffer);
    const auto chip = add_chip(board, ChipScenario{}, framebuffer->smem_start);

    // The touch panel: touched and held still at (100, 200), then let go; more than the twenty
    // samples the test takes.
    TouchScenario touch;
    for (uint32_t i = 0; i < 24; ++i) {
        touch.frames += touch_frame(100, 200, 50, 1700000000, 10000 * i, i == 0);
    }
    touch.frames += release_frame(1700000000, 240000);
    touch.again = long_session;
    add_touchscreen(board, touch);

    // Keys: each is pressed half a second into the run, as a person would, and let go soon after.
    board.add_input_device(0, "gpio-keys");
    board.add_input_device(2, "pcf50633-input");
    for (const auto& [device, code] :
         {std::pair{paths::key911, KEY_PHONE}, std::pair{paths::keypower, KEY_POWER}}) {
        board.feed_at(0.5, device, key_press(code));
        board.feed_at(0.7, device, key_release(code));
    }
    return {display, framebuffer, chip};
}

} // namespace sim
