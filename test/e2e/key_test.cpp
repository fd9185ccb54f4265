// KEYPOWER and KEY911: one read of the key device decides.

#include "e2e.hpp"
#include "sim/healthy.hpp"
#include "sim/paths.hpp"

#include <linux/input.h>

#include <string>
#include <vector>

namespace {

namespace paths = sim::paths;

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
    , Keys,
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
TEST(KeyDevice, KeyRecordIsThePlatformsInputEvent) {
    sim::Board board;
    board.add_input_device(2, "pcf50633-input");
    board.feed(paths::keypower, std::string(16, '\x01'));
    const Expected expected = sim::input_event_size() == 16
                                  ? Expected{pressed("KEYPOWER"), "", 0}
                                  : Expected{waiting("KEYPOWER") + "[KEYPOWER] \n",
                                             "\nevtest: error reading: Success\n", 1};
    expect_result(board.run_tool({"KEYPOWER"}), expected);
}

TEST(KeyDevice, KeyTestWaitsForAPress) {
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

TEST(KeyDevice, KeyPressedAfterAWhileOnTheHealthyBoard) {
    sim::Board board;
    sim::make_healthy(board);
    const sim::Result result = board.run_tool({"KEYPOWER"});
    expect_result(result, {pressed("KEYPOWER"), "", 0});
    // The healthy board presses the key half a second after the start. (That the prompt is out
    // before any press is shown above, where no press ever comes.)
    EXPECT_GE(result.time_of("Key Press Down!! \n"), 0.5);
}

} // namespace
