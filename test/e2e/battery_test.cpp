// BATTERY: ten fresh readings of the battery voltage, averaged.

#include "e2e.hpp"
#include "sim/paths.hpp"

#include <string>
#include <vector>

namespace {

namespace paths = sim::paths;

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
    , Battery,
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

} // namespace
