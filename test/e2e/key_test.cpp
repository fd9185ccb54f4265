// KEYPOWER and KEY911, BATTERY, BLUETOOTH and RTC on their simulated devices.

#include "e2e.hpp"
#include "paths.hpp"

#include <linux/input.h>

#include <string>
#include <vector>

namespace {

namespace paths = sim::paths;

// --- Keys ---------------------------------------------------------------------------------

struct KeyCase : Case {
    const char* test;
    const char* device;
    std::string input;        // what the device has delivered when the tool reads it
    bool device_is_directory; // opens, but every read fails
    Expected expected;
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, OneReadDecides) {
    const KeyCase& c = GetParam();
    sim::Board board;
    if (c.device_is_directory) {
        board.break_node(c.device, sim::Fault::directory);
    } else if (!c.input.empty()) {
        board.add_input_device(c.device == paths::keypower ? 2 : 0, "gpio-keys");
        board.feed(c.device, c.input);
    }
    expect_result(board.run_tool({c.test}), c.expected);
}

std::string waiting(const std::string& tag) {
    return "[" + tag + "] start test\n[" + tag + "] Waiting For Key Press\n";
}
std::string pressed(const std::string& tag) {
    return waiting(tag) + "[" + tag + "] Key Press Down!! \n[" + tag + "] end test\n";
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Keys,
    ::testing::Values(
        KeyCase{{"power_key_press"},
                "KEYPOWER",
                paths::keypower,
                sim::key_press(KEY_POWER),
                false,
                {pressed("KEYPOWER"), "", 0}},
        KeyCase{{"key911_press"},
                "KEY911",
                paths::key911,
                sim::key_press(KEY_PHONE),
                false,
                {pressed("KEY911"), "", 0}},
        // Whatever the device delivers counts, as long as it is one whole record.
        KeyCase{{"synchronisation_only"},
                "KEYPOWER",
                paths::keypower,
                sim::input_event(EV_SYN, SYN_REPORT, 0),
                false,
                {pressed("KEYPOWER"), "", 0}},
        KeyCase{{"short_read"},
                "KEYPOWER",
                paths::keypower,
                std::string(10, '\x01'),
                false,
                {waiting("KEYPOWER") + "[KEYPOWER] \n", "\nevtest: error reading: Success\n", 1}},
        KeyCase{
            {"read_fails"},
            "KEY911",
            paths::key911,
            "",
            true,
            {waiting("KEY911") + "[KEY911] \n", "\nevtest: error reading: Is a directory\n", 1}},
        // No device node at all: the open fails before the prompt.
        KeyCase{{"device_missing"},
                "KEY911",
                paths::key911,
                "",
                false,
                {"[KEY911] start test\n[KEY911] ", "evtest: No such device or address\n", 1}}),
    CaseName());

// One whole record is the platform's own input event: 16 bytes on the 32-bit board, 24 on a
// 64-bit build. Exactly 16 bytes pass on the board and are a short read on a 64-bit build.
TEST(Peripherals, KeyRecordIsThePlatformsInputEvent) {
    sim::Board board;
    board.add_input_device(2, "pcf50633-input");
    board.feed(paths::keypower, std::string(16, '\x01'));
    const Expected expected = sim::input_event_size() == 16
                                  ? Expected{pressed("KEYPOWER"), "", 0}
                                  : Expected{waiting("KEYPOWER") + "[KEYPOWER] \n",
                                             "\nevtest: error reading: Success\n", 1};
    expect_result(board.run_tool({"KEYPOWER"}), expected);
}

TEST(Peripherals, KeyTestWaitsForAPress) {
    sim::Board board;
    board.add_input_device(2, "pcf50633-input");
    sim::RunOptions options;
    options.time_limit = 2;
    const sim::Result result = board.run_tool({"KEYPOWER"}, options);
    // The prompt is out while the tool waits; only the harness's limit ends the wait.
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.out, waiting("KEYPOWER"));
    EXPECT_EQ(result.err, "");
}

TEST(Peripherals, KeyPressedAfterAWhileOnTheHealthyBoard) {
    sim::Board board;
    sim::make_healthy(board);
    const sim::Result result = board.run_tool({"KEYPOWER"});
    expect_result(result, {pressed("KEYPOWER"), "", 0});
    EXPECT_LT(result.time_of("Waiting For Key Press\n"), 0.4);
    EXPECT_GE(result.time_of("Key Press Down!! \n"), 0.5);
}

// --- Battery ------------------------------------------------------------------------------

struct BatteryCase : Case {
    std::vector<std::string> readings; // one per fresh open; a single one is read every time
    std::optional<sim::Fault> fault;
    std::string line;
};

class Battery : public ::testing::TestWithParam<BatteryCase> {};

TEST_P(Battery, AveragesTenFreshReadings) {
    const BatteryCase& c = GetParam();
    sim::Board board;
    if (c.fault) {
        board.break_node(paths::battery_voltage, *c.fault);
    } else if (c.readings.size() == 1) {
        board.attribute(paths::battery_voltage, c.readings[0]);
    } else {
        board.attribute_sequence(paths::battery_voltage, c.readings);
    }
    expect_result(board.run_tool({"BATTERY"}), {banners("BATTERY", c.line), "", 0});
}

std::vector<std::string> readings(std::vector<std::string> first, size_t count,
                                  const std::string& rest) {
    first.insert(first.end(), count, rest);
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Battery,
    ::testing::Values(
        BatteryCase{{"steady"}, {"812\n"}, {}, "[BATTERY]  812 mV\n"},
        BatteryCase{{"four_digits"}, {"3912\n"}, {}, "[BATTERY] 3912 mV\n"},
        // 8005 / 10: the average is truncated, not rounded.
        BatteryCase{{"average_truncated"},
                    readings({"800\n", "800\n", "800\n", "800\n", "800\n"}, 5, "801\n"),
                    {},
                    "[BATTERY]  800 mV\n"},
        BatteryCase{
            {"each_open_reads_anew"}, readings({"1000\n"}, 9, "0\n"), {}, "[BATTERY]  100 mV\n"},
        // The zero check is on the sum: a sum of 1 prints an average of 0.
        BatteryCase{{"sum_of_one"}, readings({"1\n"}, 9, "0\n"), {}, "[BATTERY]    0 mV\n"},
        BatteryCase{{"only_five_bytes"}, {"123456\n"}, {}, "[BATTERY] 12345 mV\n"},
        BatteryCase{{"leading_blank_and_sign"}, {" -42\n"}, {}, "[BATTERY]  -42 mV\n"},
        // The failure texts carry no newline: the end banner continues their line.
        BatteryCase{{"zero"}, {"0\n"}, {}, "[BATTERY] 0 V : Fail"},
        BatteryCase{{"no_digits"}, {"abc\n"}, {}, "[BATTERY] 0 V : Fail"},
        BatteryCase{{"saturated"}, {"65536\n"}, {}, "[BATTERY] 65536 V : Fail"},
        BatteryCase{{"empty"}, {""}, {}, "[BATTERY] Fail "},
        // A sample that brings nothing fails the test, whatever came before it.
        BatteryCase{{"sample_brings_nothing"},
                    readings({"812\n", "812\n", "812\n"}, 7, ""),
                    {},
                    "[BATTERY] Fail "},
        BatteryCase{{"missing"}, {}, sim::Fault::missing, "[BATTERY] Fail "},
        BatteryCase{{"unreadable"}, {}, sim::Fault::directory, "[BATTERY] Fail "}),
    CaseName());

// --- Bluetooth ----------------------------------------------------------------------------

struct BluetoothCase : Case {
    Node power, reset;
    Expected expected;
};

class Bluetooth : public ::testing::TestWithParam<BluetoothCase> {};

TEST_P(Bluetooth, PowersTheModuleThenListsAndScans) {
    const BluetoothCase& c = GetParam();
    sim::Board board;
    place(board, paths::bt_power, c.power);
    place(board, paths::bt_reset, c.reset);
    sim::add_bluetooth_module(board);
    board.add_tool("hcitool");
    const sim::Result result = board.run_tool({"BLUETOOTH"});
    expect_result(result, c.expected);
    // Either both nodes were written, or (an open failed) neither was.
    const bool written =
        c.expected.status == 255 || c.expected.out.find("Bus 001") != std::string::npos;
    for (const auto& [path, node] :
         {std::pair{paths::bt_power, c.power}, std::pair{paths::bt_reset, c.reset}}) {
        if (node.text) {
            EXPECT_EQ(board.contents(path), written ? "0" : *node.text) << path;
        }
    }
}

const std::string listing = "Bus 001 Device 002: ID 0a12:0001 Cambridge Silicon Radio BT module\n"
                            "Scanning ...\n\t00:1A:7D:DA:71:13\tSim Headset\n";
const std::string bt_error = "[BLUETOOTH] start test\n[BLUETOOTH] error\n";

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Bluetooth,
    ::testing::Values(
        BluetoothCase{{"healthy"}, text(""), text(""), {banners("BLUETOOTH", listing), "", 0}},
        // A node that cannot be opened ends the test normally: nothing written, no command run.
        BluetoothCase{{"power_missing"},
                      broken(sim::Fault::missing),
                      text("1"),
                      {bt_error + "[BLUETOOTH] end test\n", "", 0}},
        BluetoothCase{{"reset_missing"},
                      text("1"),
                      broken(sim::Fault::missing),
                      {bt_error + "[BLUETOOTH] end test\n", "", 0}},
        // A rejected write ends the process, after both writes were tried.
        BluetoothCase{{"reset_write_rejected"},
                      text(""),
                      broken(sim::Fault::failing_io),
                      {bt_error, "", 255}},
        BluetoothCase{{"power_write_rejected"},
                      broken(sim::Fault::failing_io),
                      text(""),
                      {bt_error, "", 255}}),
    CaseName());

TEST(Peripherals, BluetoothPausesBeforeListing) {
    sim::Board board;
    sim::make_healthy(board);
    const sim::Result result = board.run_tool({"BLUETOOTH"});
    expect_result(result, {banners("BLUETOOTH", listing), "", 0});
    EXPECT_GE(result.time_of("Bus 001"), 1.0);
}

// --- Clock --------------------------------------------------------------------------------

TEST(Peripherals, ClockNodesFollowTheirPrefixes) {
    sim::Board board;
    board.attribute(paths::rtc_settime, "2026-12-14 08:00:00\n");
    board.attribute(paths::rtc_readtime, "2026-12-14 08:00:04\n");
    const sim::Result result = board.run_tool({"RTC"});
    expect_result(result, {banners("RTC", "[RTC] write : 2026-12-14 08:00:00\n"
                                          "[RTC] read : 2026-12-14 08:00:04\n"),
                           "", 0});
    // Each prefix is out before its two-second pause.
    EXPECT_LT(result.time_of("[RTC] write : "), 0.5);
    EXPECT_GE(result.time_of("08:00:00\n"), 2.0);
    EXPECT_LT(result.time_of("[RTC] read : "), 2.5);
    EXPECT_GE(result.seconds, 4.0);
}

TEST(Peripherals, ClockOutputInOrderInAFile) {
    sim::Board board;
    board.attribute(paths::rtc_settime, "08:00:00\n");
    board.attribute(paths::rtc_readtime, "08:00:04\n");
    sim::RunOptions options;
    options.out_to_file = true;
    expect_result(board.run_tool({"RTC"}, options),
                  {banners("RTC", "[RTC] write : 08:00:00\n[RTC] read : 08:00:04\n"), "", 0});
}

TEST(Peripherals, ClockGoesOnWithoutANode) {
    sim::Board board;
    board.attribute(paths::rtc_readtime, "2026-12-14 08:00:04\n");
    expect_result(board.run_tool({"RTC"}),
                  {banners("RTC", "[RTC] write : [RTC] read : 2026-12-14 08:00:04\n"),
                   "cat: /sys/class/rtc/rtc0/settime: No such file or directory\n", 0});
}

} // namespace
