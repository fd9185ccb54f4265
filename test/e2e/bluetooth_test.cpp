// BLUETOOTH: the module's power nodes, then lsusb and hcitool.

#include "e2e.hpp"
#include "sim/paths.hpp"

#include <string>
#include <vector>

namespace {

namespace paths = sim::paths;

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
    , Bluetooth,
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

TEST(BluetoothModule, BluetoothPausesBeforeListing) {
    sim::Board board;
    sim::make_healthy(board);
    const sim::Result result = board.run_tool({"BLUETOOTH"});
    expect_result(result, {banners("BLUETOOTH", listing), "", 0});
    EXPECT_GE(result.time_of("Bus 001"), 1.0);
}

} // namespace
