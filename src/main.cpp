// boardtest: runs one hardware test, chosen by the first argument or by the name the program
// was invoked under, between its start and end banners.

#include "glamo/graphics.hpp"
#include "io.hpp"
#include "tests/audio.hpp"
#include "tests/backlight.hpp"
#include "tests/batt.hpp"
#include "tests/bluetooth.hpp"
#include "tests/gps.hpp"
#include "tests/key.hpp"
#include "tests/lcd.hpp"
#include "tests/led.hpp"
#include "tests/norflash.hpp"
#include "tests/rtc.hpp"
#include "tests/sdcard.hpp"
#include "tests/sensor.hpp"
#include "tests/touchpanel.hpp"
#include "tests/vibrator.hpp"
#include "tests/wireless.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The modem tests hand a prepared input file from the working directory to the modem utility.
void gsm_test() {
    std::printf(" print GSM firmware version: \n");
    io::run_shell("phonectl -m atcmd<printCGMR ");
}

void dial_test() {
    io::run_shell("phonectl -m shell<dialout");
}

struct TestRow {
    std::string_view name;
    const char* start_banner;
    void (*run)();
    const char* end_banner;
};

// Compared in this order; every row is tried, and as the names are distinct at most one runs.
constexpr std::array test_table{
    TestRow{"BACKLIGHT", "[BACKLIGHT] start test", backlight_test, "[BACKLIGHT] end test"},
    TestRow{"LED", "[LED] start test", led_test, "[LED] end test"},
    TestRow{"KEY911", "[KEY911] start test", key911_test, "[KEY911] end test"},
    TestRow{"KEYPOWER", "[KEYPOWER] start test", keypower_test, "[KEYPOWER] end test"},
    TestRow{"RTC", "[RTC] start test", rtc_test, "[RTC] end test"},
    TestRow{"VIBRATOR", "[VIBRATOR] start test", vibrator_test, "[VIBRATOR] end test"},
    TestRow{"NORFLASH", "[NORFLASH] start test", norflash_test, "[NORFLASH] end test"},
    TestRow{"SENSOR", "[SENSOR] start test", sensor_test, "[SENSOR] end test"},
    TestRow{"SDCARD", "[SDCARD] start test", sdcard_test, "[SDCARD] end test"},
    TestRow{"TOUCHPANEL", "[TOUCHPANEL] start test", touchpanel_test, "[TOUCHPANEL] end test"},
    TestRow{"LCD", "[LCD] start test", lcd_test, "[LCD] end test"},
    TestRow{"AUDIO", "[AUDIO] start test", audio_test, "[AUDIO] end test"},
    TestRow{"GPS", "[GPS] start test", gps_test, "[GPS] end test"},
    TestRow{"GSM", "[GSM] start test", gsm_test, "[GSM] end test"},
    TestRow{"DIAL", "[GSM] start dial test", dial_test, "[GSM] end dial test"},
    TestRow{"BLUETOOTH", "[BLUETOOTH] start test", bluetooth_test, "[BLUETOOTH] end test"},
    TestRow{"WIRELESS", "[WIRELESS] start test", wireless_test, "[WIRELESS] end test"},
    TestRow{"GRAPHICS", "[GRAPHICS] start test", graphics_test, "[GRAPHICS] end test"},
    TestRow{"BATTERY", "[BATTERY] start test", battery_test, "[BATTERY] end test"},
};

// The name taken from the invocation name lives here for the whole run.
constexpr size_t invoked_name_size = 64;
char invoked_name[invoked_name_size];

// The text after the first '/' of the invocation name (all of it when there is none), at most
// 64 bytes. A name that fills the buffer has no terminator and can match no test.
std::string_view name_from_invocation(const char* argv0) {
    const char* slash = std::strchr(argv0, '/');
    const char* text = slash ? slash + 1 : argv0;
    const size_t length = ::strnlen(text, invoked_name_size);
    std::memcpy(invoked_name, text, length);
    std::memset(invoked_name + length, 0, invoked_name_size - length);
    return {invoked_name, length};
}

} // namespace

int main(int argc, char* argv[]) {
    io::setup_stdout();

    // Without even an invocation name there is nothing to choose by.
    if (argc < 1 || argv[0] == nullptr) {
        return 0;
    }
    const std::string_view name =
        argc > 1 ? std::string_view(argv[1]) : name_from_invocation(argv[0]);

    for (const TestRow& row : test_table) {
        if (name == row.name) {
            std::printf("%s\n", row.start_banner);
            row.run();
            std::printf("%s\n", row.end_banner);
        }
    }
    return 0;
}
