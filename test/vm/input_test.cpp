// KEYPOWER, KEY911 and TOUCHPANEL on the kernel's evdev devices, with presses and touches
// injected from the host.

#include "emulated_board.hpp"
#include "operator.hpp"

#include <cstdio>
#include <string>

namespace {

struct KeyCase : Case {
    const char* test;
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

// The operator presses the key once the test asks for it.
TEST_P(Keys, PressAfterThePromptEndsTheWait) {
    const std::string tag = std::string("[") + GetParam().test + "] ";
    vm::Operator board_operator(board());
    vm::RunOptions options;
    options.time_limit = 30;
    options.model = std::ref(board_operator);
    const vm::Result result = board().run(std::string("boardtest ") + GetParam().test, options);
    expect_result(result, {banners(GetParam().test,
                                   tag + "Waiting For Key Press\n" + tag + "Key Press Down!! \n"),
                           "", 0});
    EXPECT_GT(result.time_of("Key Press Down"), result.time_of("Waiting For Key Press\n"));
}

INSTANTIATE_TEST_SUITE_P(Input, Keys,
                         ::testing::Values(KeyCase{{"power_button"}, "KEYPOWER"},
                                           KeyCase{{"key911"}, "KEY911"}),
                         CaseName());

// Without a press the test waits for ever: the run is stopped at its time limit, with the
// prompt out and the process group killed.
TEST(Input, KeyTestWithoutAPressWaitsUntilStopped) {
    vm::RunOptions options;
    options.time_limit = 2;
    const vm::Result result = board().run("boardtest KEY911", options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.out, "[KEY911] start test\n[KEY911] Waiting For Key Press\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 128 + 9); // SIGKILL
    EXPECT_LT(result.seconds, 10);
}

// Twenty samples through tslib's chain (input, pthres, variance, dejitter, linear) from the
// virtio tablet: the kernel's time stamps vary, so each line is read back and checked, and the
// output is then compared byte for byte with the lines printed again from what was read.
TEST(Input, TouchpanelPrintsTwentySamplesOfThePen) {
    vm::Operator board_operator(board());
    vm::RunOptions options;
    options.time_limit = 60;
    options.model = std::ref(board_operator);
    const vm::Result result = board().run("boardtest TOUCHPANEL", options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);

    const std::string start = "[TOUCHPANEL] start test\n";
    const std::string end = "[TOUCHPANEL] end test\n";
    ASSERT_EQ(result.out.rfind(start, 0), 0u) << result.out;
    std::string lines;
    long last_sec = 0;
    long last_usec = 0;
    size_t at = start.size();
    for (int n = 1; n <= 20; ++n) {
        SCOPED_TRACE("sample " + std::to_string(n));
        const size_t newline = result.out.find('\n', at);
        ASSERT_NE(newline, std::string::npos) << result.out;
        const std::string line = result.out.substr(at, newline + 1 - at);
        at = newline + 1;
        int number = 0;
        long sec = 0;
        long usec = 0;
        int x = 0;
        int y = 0;
        int pressure = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d - %ld.%ld: %d %d %d", &number, &sec, &usec, &x, &y,
                              &pressure),
                  6)
            << line;
        EXPECT_EQ(number, n);
        // On the pen's way; the filters average a few positions, which stay on the diagonal.
        EXPECT_GE(x, vm::Operator::pen_x);
        EXPECT_LE(x, vm::Operator::pen_x + vm::Operator::pen_travel);
        EXPECT_NEAR(y - vm::Operator::pen_y, x - vm::Operator::pen_x, 1);
        EXPECT_EQ(pressure, 255); // the tablet's button, held down
        EXPECT_TRUE(sec > last_sec || (sec == last_sec && usec >= last_usec)) << line;
        last_sec = sec;
        last_usec = usec;
        char text[80];
        std::snprintf(text, sizeof text, "%d - %ld.%06ld: %6d %6d %6d\n", number, sec, usec, x, y,
                      pressure);
        lines += text;
    }
    EXPECT_EQ(result.out, start + lines + end);
}

} // namespace
