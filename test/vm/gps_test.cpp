// GPS on the board's 16550, against the receiver model replaying a real capture. The board has
// no GPS power attribute (no mainline driver provides it): the test's path for a missing one.

#include "emulated_board.hpp"
#include "operator.hpp"

#include <cstdio>
#include <string>

namespace {

const std::string stop_command("\xB5\x62\x06\x04\x04\x00\xFF\x07\x08\x00\x1C\x85", 12);
const std::string start_command("\xB5\x62\x06\x04\x04\x00\xFF\x07\x09\x00\x1D\x87", 12);

TEST(Gps, AllFourStagesOverTheSerialLine) {
    EXPECT_EQ(shell("test -e /sys/devices/platform/tango-pm-gps.0/power_on || echo missing"),
              "missing\n");
    vm::Operator board_operator(board(), sim::healthy_gps());
    vm::RunOptions options;
    options.time_limit = 90;
    options.model = std::ref(board_operator);
    const vm::Result result = board().run("boardtest GPS", options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The receiver heard the stop and the start, and nothing else: no echo from the line.
    EXPECT_EQ(board_operator.gps_received(), stop_command + start_command);

    const std::string head = "[GPS] start test\n"
                             "[GPS] Can't Open GPS sysfs power control\r\n"
                             "[GPS] NMEA data receive OK\n"
                             "[GPS] Cold start testing OK\n";
    const std::string tail = "[GPS] Signal testing OK\n[GPS] end test\n";
    ASSERT_EQ(result.out.rfind(head + "PRN= ", 0), 0u) << result.out;
    ASSERT_GE(result.out.size(), head.size() + tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    // In between, the satellites of the GSV sentences heard, one line each, until the first
    // one above 44 dB-Hz.
    const std::string middle =
        result.out.substr(head.size(), result.out.size() - head.size() - tail.size());
    for (size_t at = 0; at < middle.size();) {
        const size_t end = middle.find('\n', at);
        ASSERT_NE(end, std::string::npos) << middle;
        const std::string line = middle.substr(at, end - at);
        int prn = 0;
        int cn = 0;
        char rest = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "PRN= %d, CN: %d%c", &prn, &cn, &rest), 2) << line;
        at = end + 1;
        if (at == middle.size()) {
            EXPECT_GT(cn, 44) << line;
        } else {
            EXPECT_LE(cn, 44) << line;
        }
    }
    // The real UART was left in line mode at 9600 baud.
    const std::string settings = shell("stty -F /dev/ttySAC1");
    EXPECT_NE(settings.find("speed 9600 baud"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("-icanon"), std::string::npos) << settings;
}

} // namespace
