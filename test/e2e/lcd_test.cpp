// LCD on the simulated consoles and framebuffer: the console switch, the three colours, the
// way back, and every failure on the way.

#include "e2e.hpp"
#include "sim/display.hpp"

#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::ConsoleScenario;
using sim::FramebufferScenario;
using Requests = std::vector<std::string>;

const std::string start = "[LCD] start test\n";
const std::string end = "[LCD] end test\n";
const std::string colours = "[LCD] show red\n[LCD] show green\n[LCD] show blue\n";
const std::string console_failed = "failed to save current console\n";
const std::string fb_failed = "failed to open fb\n";

const Requests switch_over = {"tty0 VT_OPENQRY", "tty2 VT_GETSTATE", "tty2 VT_ACTIVATE 2",
                              "tty2 VT_WAITACTIVE 2", "tty2 KDSETMODE 1"};
const Requests screen_info = {"fb0 FBIOGET_FSCREENINFO", "fb0 FBIOGET_VSCREENINFO"};
const Requests way_back = {"tty2 KDSETMODE 0", "tty2 VT_ACTIVATE 1", "tty2 VT_WAITACTIVE 1"};

Requests joined(std::initializer_list<Requests> parts) {
    Requests all;
    for (const Requests& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Every visible pixel holds `value`; the rest of each line, and the memory past the last line
// drawn, still hold the scenario's first byte.
void expect_picture(const std::string& frame, const FramebufferScenario& fb, uint16_t value,
                    uint32_t rows, uint32_t columns) {
    ASSERT_EQ(frame.size(), fb.smem_len);
    size_t wrong = 0;
    for (size_t at = 0; at < frame.size(); ++at) {
        const size_t row = at / fb.line_length;
        const size_t column = at % fb.line_length / 2;
        const bool visible = row < rows && column < columns && at % fb.line_length < columns * 2;
        const uint8_t expected =
            visible ? static_cast<uint8_t>(value >> (8 * (at % 2))) : fb.initial_byte;
        wrong += static_cast<uint8_t>(frame[at]) != expected;
    }
    EXPECT_EQ(wrong, 0u) << "bytes that differ from the expected picture";
}

class Lcd : public NativeTool<> {};

struct LcdRun {
    sim::Result result;
    std::shared_ptr<const sim::DisplayLog> display;
};

LcdRun run_lcd(const ConsoleScenario& consoles, const FramebufferScenario& fb) {
    sim::Board board;
    auto display = sim::add_display(board, consoles, fb);
    return {board.run_tool({"LCD"}), display};
}

TEST_F(Lcd, ShowsRedGreenBlueAndGivesTheConsoleBack) {
    const FramebufferScenario fb;
    const LcdRun run = run_lcd({}, fb);
    expect_result(run.result, {start + colours + end, "", 0});
    EXPECT_EQ(run.display->requests(), joined({switch_over, screen_info, way_back}));
    EXPECT_EQ(run.display->active(), 1);
    EXPECT_EQ(run.display->mode(2), KD_TEXT);
    EXPECT_GE(run.result.seconds, 6.0);
    // Each line is out before its colour is drawn, two seconds apart.
    EXPECT_GE(run.result.time_of("[LCD] show blue\n") - run.result.time_of("[LCD] show red\n"),
              3.9);
    const auto frames = run.display->frames();
    ASSERT_EQ(frames.size(), 3u);
    expect_picture(frames[0], fb, 0xF800, fb.yres, fb.xres);
    expect_picture(frames[1], fb, 0x07E0, fb.yres, fb.xres);
    expect_picture(frames[2], fb, 0x001F, fb.yres, fb.xres);
}

// The switch fails at each of its steps: the failure's report, then the closing line; the
// framebuffer is never opened and no console is switched back.
struct SwitchFailure : Case {
    void (*setup)(ConsoleScenario&);
    std::string err;
    Requests requests;
    int active_after;
};

class LcdSwitchFails : public NativeTool<::testing::TestWithParam<SwitchFailure>> {};

TEST_P(LcdSwitchFails, ReportsAndEnds) {
    ConsoleScenario consoles;
    GetParam().setup(consoles);
    const LcdRun run = run_lcd(consoles, {});
    expect_result(run.result, {start + console_failed + end, GetParam().err, 0});
    EXPECT_EQ(run.display->requests(), GetParam().requests);
    EXPECT_EQ(run.display->active(), GetParam().active_after);
    EXPECT_TRUE(run.display->frames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lcd, LcdSwitchFails,
    ::testing::Values(
        SwitchFailure{{"no_console_control"},
                      [](ConsoleScenario& c) { c.control = false; },
                      "Failed to open /dev/tty0: No such device or address\n",
                      {},
                      1},
        SwitchFailure{{"open_query_fails"},
                      [](ConsoleScenario& c) { c.fail[VT_OPENQRY] = EPERM; },
                      "ioctl VT_OPENQRY: Operation not permitted\n",
                      {"tty0 VT_OPENQRY"},
                      1},
        // Every console in use: the kernel answers -1, which names no device.
        SwitchFailure{{"every_console_in_use"},
                      [](ConsoleScenario& c) { c.first_free = -1; },
                      "Failed to open /dev/tty-1: No such file or directory\n",
                      {"tty0 VT_OPENQRY"},
                      1},
        SwitchFailure{{"free_console_cannot_be_opened"},
                      [](ConsoleScenario& c) { c.free_node = false; },
                      "Failed to open /dev/tty2: No such device or address\n",
                      {"tty0 VT_OPENQRY"},
                      1},
        SwitchFailure{{"get_state_fails"},
                      [](ConsoleScenario& c) { c.fail[VT_GETSTATE] = EIO; },
                      "ioctl VT_GETSTATE: Input/output error\n",
                      {"tty0 VT_OPENQRY", "tty2 VT_GETSTATE"},
                      1},
        SwitchFailure{{"activate_fails"},
                      [](ConsoleScenario& c) { c.fail[VT_ACTIVATE] = ENXIO; },
                      "ioctl VT_ACTIVATE: No such device or address\n",
                      {"tty0 VT_OPENQRY", "tty2 VT_GETSTATE", "tty2 VT_ACTIVATE 2"},
                      1},
        SwitchFailure{
            {"wait_active_fails"},
            [](ConsoleScenario& c) { c.fail[VT_WAITACTIVE] = EINTR; },
            "ioctl VT_WAITACTIVE: Interrupted system call\n",
            {"tty0 VT_OPENQRY", "tty2 VT_GETSTATE", "tty2 VT_ACTIVATE 2", "tty2 VT_WAITACTIVE 2"},
            2},
        // The graphics-mode request fails: the taken console stays the visible one, in its mode.
        SwitchFailure{{"graphics_mode_fails"},
                      [](ConsoleScenario& c) { c.fail[KDSETMODE] = EINVAL; },
                      "ioctl KDSETMODE: Invalid argument\n",
                      switch_over,
                      2}),
    CaseName());

// The framebuffer fails at each of its steps: the report, "failed to open fb", and the console
// is given back all the same.
struct FramebufferFailure : Case {
    void (*setup)(FramebufferScenario&);
    std::string err;
    Requests fb_requests;
};

class LcdFramebufferFails : public NativeTool<::testing::TestWithParam<FramebufferFailure>> {};

TEST_P(LcdFramebufferFails, ReportsAndGivesTheConsoleBack) {
    FramebufferScenario fb;
    GetParam().setup(fb);
    const LcdRun run = run_lcd({}, fb);
    expect_result(run.result, {start + fb_failed + end, GetParam().err, 0});
    EXPECT_EQ(run.display->requests(), joined({switch_over, GetParam().fb_requests, way_back}));
    EXPECT_EQ(run.display->active(), 1);
    EXPECT_EQ(run.display->mode(2), KD_TEXT);
}

INSTANTIATE_TEST_SUITE_P(
    Lcd, LcdFramebufferFails,
    ::testing::Values(
        FramebufferFailure{{"no_framebuffer"},
                           [](FramebufferScenario& f) { f.present = false; },
                           "failed to open fb: No such device or address\n",
                           {}},
        FramebufferFailure{{"fixed_info_fails"},
                           [](FramebufferScenario& f) { f.fail[FBIOGET_FSCREENINFO] = EINVAL; },
                           "failed to FBIOGET_FSCREENINFO: Invalid argument\n",
                           {"fb0 FBIOGET_FSCREENINFO"}},
        FramebufferFailure{{"variable_info_fails"},
                           [](FramebufferScenario& f) { f.fail[FBIOGET_VSCREENINFO] = EIO; },
                           "failed to FBIOGET_VSCREENINFO: Input/output error\n",
                           screen_info},
        FramebufferFailure{{"mapping_fails"},
                           [](FramebufferScenario& f) { f.mappable = false; },
                           "failed to mmap dev: No such device\n",
                           screen_info}),
    CaseName());

// On the way back a failing VT_ACTIVATE leaves out the VT_WAITACTIVE; nothing is printed.
TEST_F(Lcd, FailedActivateOnTheWayBackIssuesNoWait) {
    ConsoleScenario consoles;
    consoles.fail_with_argument[{VT_ACTIVATE, 1}] = EIO;
    const LcdRun run = run_lcd(consoles, {});
    expect_result(run.result, {start + colours + end, "", 0});
    EXPECT_EQ(run.display->requests(),
              joined({switch_over, screen_info, {"tty2 KDSETMODE 0", "tty2 VT_ACTIVATE 1"}}));
    EXPECT_EQ(run.display->active(), 2);
}

// A console switch that never completes (the visible console's owner never lets go): the wait
// gives up after five seconds with the request's report, and the test goes on as after a failed
// wait. On the way in that ends the switch; on the way back only the descriptor is left.
struct NeverActiveCase : Case {
    int console; // the console that never becomes the active one
    std::string out;
    Requests requests;
    double wait_from_start; // seconds of the run before the wait begins
};

class LcdConsoleNeverActive : public NativeTool<::testing::TestWithParam<NeverActiveCase>> {};

TEST_P(LcdConsoleNeverActive, WaitGivesUpAfterFiveSeconds) {
    const NeverActiveCase& c = GetParam();
    ConsoleScenario consoles;
    consoles.never_active = {c.console};
    const LcdRun run = run_lcd(consoles, {});
    expect_result(run.result,
                  {start + c.out + end, "ioctl VT_WAITACTIVE: Connection timed out\n", 0});
    EXPECT_EQ(run.display->requests(), c.requests);
    EXPECT_GE(run.result.seconds, c.wait_from_start + 5.0);
    EXPECT_LT(run.result.seconds, c.wait_from_start + 8.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lcd, LcdConsoleNeverActive,
    ::testing::Values(
        NeverActiveCase{
            {"on_the_way_in"},
            2,
            console_failed,
            {"tty0 VT_OPENQRY", "tty2 VT_GETSTATE", "tty2 VT_ACTIVATE 2", "tty2 VT_WAITACTIVE 2"},
            0},
        NeverActiveCase{
            {"on_the_way_back"}, 1, colours, joined({switch_over, screen_info, way_back}), 6}),
    CaseName());

// Screens the fill must treat with care. Each case: the picture of the red fill.
struct GeometryCase : Case {
    void (*setup)(FramebufferScenario&);
    uint32_t rows, columns; // the part that must be red; zero: nothing drawn
};

class LcdGeometry : public NativeTool<::testing::TestWithParam<GeometryCase>> {};

TEST_P(LcdGeometry, DrawsOnlyWhereItMay) {
    FramebufferScenario fb;
    fb.initial_byte = 0xAA;
    GetParam().setup(fb);
    const LcdRun run = run_lcd({}, fb);
    expect_result(run.result, {start + colours + end, "", 0});
    EXPECT_GE(run.result.seconds, 6.0);
    EXPECT_EQ(run.display->active(), 1);
    const auto frames = run.display->frames();
    if (GetParam().rows == 0) {
        EXPECT_TRUE(frames.empty()) << "something was drawn";
        return;
    }
    ASSERT_EQ(frames.size(), 3u);
    expect_picture(frames[0], fb, 0xF800, GetParam().rows, GetParam().columns);
    expect_picture(frames[2], fb, 0x001F, GetParam().rows, GetParam().columns);
}

INSTANTIATE_TEST_SUITE_P(
    Lcd, LcdGeometry,
    ::testing::Values(
        // Other depths: the three lines and the six seconds, nothing drawn.
        GeometryCase{{"depth_32"}, [](FramebufferScenario& f) { f.bits_per_pixel = 32; }, 0, 0},
        GeometryCase{{"depth_24"}, [](FramebufferScenario& f) { f.bits_per_pixel = 24; }, 0, 0},
        GeometryCase{{"depth_15"}, [](FramebufferScenario& f) { f.bits_per_pixel = 15; }, 0, 0},
        GeometryCase{{"depth_8"}, [](FramebufferScenario& f) { f.bits_per_pixel = 8; }, 0, 0},
        // Lines longer than the visible pixels: the rest of each line keeps what it held.
        GeometryCase{{"padded_lines"},
                     [](FramebufferScenario& f) {
                         f.line_length = 1024;
                         f.smem_len = 1024 * 640;
                     },
                     640,
                     480},
        // A panning offset does not move the fill: it starts at the memory's first byte.
        GeometryCase{{"panning_offset"}, [](FramebufferScenario& f) { f.yoffset = 100; }, 640, 480},
        // Figures that break the driver's promise: the fill stays within the mapping.
        GeometryCase{{"memory_too_small"},
                     [](FramebufferScenario& f) { f.smem_len = 960 * 100 + 10; },
                     100,
                     480},
        GeometryCase{{"lines_too_short"},
                     [](FramebufferScenario& f) {
                         f.line_length = 600;
                         f.smem_len = 600 * 640;
                     },
                     640,
                     300}),
    CaseName());

} // namespace
