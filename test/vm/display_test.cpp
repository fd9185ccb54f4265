// LCD on the kernel's own console and framebuffer drivers: the screendumps show the colours.

#include "emulated_board.hpp"

#include <map>
#include <string>

namespace {

struct Colour {
    const char* line;
    uint8_t red, green, blue;
};
// Full intensity in each 16-bit channel, as the display scans it out.
constexpr Colour colours[] = {{"[LCD] show red\n", 255, 0, 0},
                              {"[LCD] show green\n", 0, 255, 0},
                              {"[LCD] show blue\n", 0, 0, 255}};

TEST(Lcd, ShowsRedGreenAndBlueTwoSecondsEachAndGivesTheConsoleBack) {
    EXPECT_EQ(shell("cat /sys/class/tty/tty0/active"), "tty1\n");
    // A picture taken one second into each colour's two seconds.
    std::map<std::string, vm::Picture> pictures;
    std::map<std::string, double> seen;
    vm::RunOptions options;
    options.model = [&](double seconds, const std::string& out) {
        for (const Colour& colour : colours) {
            if (out.find(colour.line) == std::string::npos) {
                continue;
            }
            if (!seen.count(colour.line)) {
                seen[colour.line] = seconds;
            } else if (!pictures.count(colour.line) && seconds - seen[colour.line] >= 1.0) {
                pictures[colour.line] = board().screendump();
            }
        }
    };
    const vm::Result result = board().run("boardtest LCD", options);
    expect_result(result,
                  {banners("LCD", "[LCD] show red\n[LCD] show green\n[LCD] show blue\n"), "", 0});

    for (const Colour& colour : colours) {
        SCOPED_TRACE(colour.line);
        ASSERT_EQ(pictures.count(colour.line), 1u);
        const vm::Picture& picture = pictures[colour.line];
        EXPECT_EQ(picture.width, 480);
        EXPECT_EQ(picture.height, 640);
        // Every pixel.
        EXPECT_EQ(picture.count(colour.red, colour.green, colour.blue), 480u * 640u);
    }
    const double red = result.time_of("[LCD] show red\n");
    const double green = result.time_of("[LCD] show green\n");
    const double blue = result.time_of("[LCD] show blue\n");
    const double end = result.time_of("[LCD] end test\n");
    // Two seconds each, as the host saw the lines arrive from a board that shares the machine.
    for (const double gap : {green - red, blue - green, end - blue}) {
        EXPECT_GE(gap, 1.5);
        EXPECT_LE(gap, 3.0);
    }

    // The console is back: the first one shows again, in text mode, and the pictures are gone.
    EXPECT_EQ(shell("cat /sys/class/tty/tty0/active"), "tty1\n");
    const vm::Picture after = board().screendump();
    EXPECT_EQ(after.count(0, 0, 255), 0u);
}

} // namespace
