// BLUETOOTH: the module's power nodes, then lsusb and hcitool.

#include "e2e.hpp"
#include "sim/healthy.hpp"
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

// Stands for lsusb's listing in an expected output.
const std::string listing_mark = "<lsusb>";

// The expected output with lsusb's listing of this board in place of the mark. lsusb names the
// module from the host's hardware database when it has one (udev's hwdb), else from the
// module's own strings: the listing is lsusb's own, and the tool passes it on unchanged.
std::string with_listing(sim::Board& board, std::string out) {
    const size_t at = out.find(listing_mark);
    if (at != std::string::npos) {
        const std::string listing = board.run("/usr/bin/lsusb", {"lsusb"}).out;
        EXPECT_EQ(listing.rfind("Bus 001 Device 002: ID 0a12:0001 ", 0), 0u) << listing;
        out.replace(at, listing_mark.size(), listing);
    }
    return out;
}

TEST_P(Bluetooth, PowersTheModuleThenListsAndScans) {
    const BluetoothCase& c = GetParam();
    sim::Board board;
    place(board, paths::bt_power, c.power);
    place(board, paths::bt_reset, c.reset);
    sim::add_bluetooth_module(board);
    board.add_tool("hcitool");
    const sim::Result result = board.run_tool({"BLUETOOTH"});
    expect_result(result, {with_listing(board, c.expected.out), c.expected.err, c.expected.status});
    // Either both nodes were written, or (an open failed) neither was.
    const bool written =
        c.expected.status == 255 || c.expected.out.find(listing_mark) != std::string::npos;
    for (const auto& [path, node] :
         {std::pair{paths::bt_power, c.power}, std::pair{paths::bt_reset, c.reset}}) {
        if (node.text) {
            EXPECT_EQ(board.contents(path), written ? "0" : *node.text) << path;
        }
    }
}

const std::string listing = listing_mark + "Scanning ...\n\t00:1A:7D:DA:71:13\tSim Headset\n";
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
    expect_result(result, {with_listing(board, banners("BLUETOOTH", listing)), "", 0});
    EXPECT_GE(result.time_of("Bus 001"), 1.0);
}

} // namespace
