// TOUCHPANEL on the simulated touchscreen, through Debian's tslib and the built-in filter chain.

#include "e2e.hpp"
#include "sim/touch.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using sim::release_frame;
using sim::touch_frame;

const std::string start = "[TOUCHPANEL] start test\n";
const std::string end = "[TOUCHPANEL] end test\n";
constexpr uint32_t t0 = 1700000000;

std::string line(int n, uint32_t usec, int x, int y, int p) {
    char text[80];
    std::snprintf(text, sizeof text, "%d - %u.%06u: %6d %6d %6d\n", n, t0, usec, x, y, p);
    return text;
}

// A pen held still at (x, y): `count` frames 10 ms apart from `first_usec` on.
std::string held(int x, int y, int count, uint32_t first_usec = 0) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        frames += touch_frame(x, y, 50, t0, first_usec + 10000 * static_cast<uint32_t>(i), i == 0);
    }
    return frames;
}

// Reports of a pen that is up (or hovering): `count` release frames 10 ms apart. Nobody is
// touching, so the filters drop them all.
std::string pen_up(int count, uint32_t first_usec) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        frames += release_frame(t0, first_usec + 10000 * static_cast<uint32_t>(i));
    }
    return frames;
}

// The lines of one touch held still at (x, y), as `held` sends it, numbered from `first_line` up
// to `last_line`: the variance filter holds one sample back, so the touch's first frame comes
// twice.
std::string touch_lines(int first_line, int last_line, int x, int y, uint32_t first_usec) {
    std::string lines;
    for (int n = first_line; n <= last_line; ++n) {
        const int frame = n - first_line < 2 ? 0 : n - first_line - 1;
        lines += line(n, first_usec + 10000 * static_cast<uint32_t>(frame), x, y, 50);
    }
    return lines;
}

class Touchpanel : public NativeTool<> {};

struct TouchRun {
    sim::Result result;
    std::shared_ptr<const sim::TouchLog> log;
};

TouchRun run_touch(const sim::TouchScenario& scenario, sim::RunOptions options = {},
                   const std::string& calibration = "") {
    sim::Board board;
    if (!calibration.empty()) {
        board.attribute("/etc/pointercal", calibration);
    }
    auto log = sim::add_touchscreen(board, scenario);
    return {board.run_tool({"TOUCHPANEL"}, options), log};
}

TEST_F(Touchpanel, TwentySamplesThenTheEndBanner) {
    sim::TouchScenario scenario;
    scenario.frames = held(100, 200, 25);
    const TouchRun run = run_touch(scenario);
    std::string lines;
    for (int n = 1; n <= 20; ++n) {
        // The variance filter holds one sample back: the first two lines carry the first frame.
        lines += line(n, 10000 * static_cast<uint32_t>(n < 2 ? 0 : n - 2), 100, 200, 50);
    }
    expect_result(run.result, {start + lines + end, "", 0});
    // The exclusive hold is taken, and never given back while the tool runs.
    const auto requests = run.log->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "EVIOCGRAB 1"), requests.end());
    EXPECT_EQ(std::find(requests.begin(), requests.end(), "EVIOCGRAB 0"), requests.end());
}

// A release reaches the test as a sample of pressure 0 and counts; a sample the filters keep
// back leaves no trace and no gap in the numbering (the fourth frame here).
TEST_F(Touchpanel, ReleaseIsASampleOfPressureZero) {
    sim::TouchScenario scenario;
    scenario.frames = held(100, 200, 4) + release_frame(t0, 40000) + held(300, 400, 22, 100000);
    std::string lines = line(1, 0, 100, 200, 50) + line(2, 0, 100, 200, 50) +
                        line(3, 10000, 100, 200, 50) + line(4, 20000, 100, 200, 50) +
                        line(5, 40000, 100, 200, 0) + line(6, 100000, 300, 400, 50);
    for (int n = 7; n <= 20; ++n) {
        lines += line(n, 100000 + 10000 * static_cast<uint32_t>(n - 7), 300, 400, 50);
    }
    expect_result(run_touch(scenario).result, {start + lines + end, "", 0});
}

// The calibration file transforms the coordinates: x' = (10 + 2x) / 1, y' = (20 + 3y) / 1.
TEST_F(Touchpanel, CalibrationTransformsTheCoordinates) {
    sim::TouchScenario scenario;
    scenario.frames = held(100, 200, 21);
    const TouchRun run = run_touch(scenario, {}, "2 0 10 0 3 20 1\n");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out.substr(0, start.size() + line(1, 0, 210, 620, 50).size()),
              start + line(1, 0, 210, 620, 50));
}

// The device: $TSLIB_TSDEVICE when set, even to nothing; /dev/input/event1 otherwise.
struct DeviceCase : Case {
    int node; // the touchscreen's event number; -1: none
    const char* variable;
    bool works;
};

class TouchpanelDevice : public NativeTool<::testing::TestWithParam<DeviceCase>> {};

TEST_P(TouchpanelDevice, OpensTheNamedDevice) {
    const DeviceCase& c = GetParam();
    sim::Board board;
    if (c.node >= 0) {
        sim::TouchScenario scenario;
        scenario.number = c.node;
        scenario.frames = held(100, 200, 21);
        sim::add_touchscreen(board, scenario);
    }
    sim::RunOptions options;
    if (c.variable) {
        options.environment.emplace_back("TSLIB_TSDEVICE", c.variable);
    }
    const sim::Result result = board.run_tool({"TOUCHPANEL"}, options);
    if (c.works) {
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(line(20, 180000, 100, 200, 50) + end), std::string::npos)
            << result.out;
    } else {
        expect_result(result, {start + "ts_open error ", "", 1});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Touchpanel, TouchpanelDevice,
    ::testing::Values(DeviceCase{{"default_device"}, 1, nullptr, true},
                      DeviceCase{{"variable_names_another"}, 3, "/dev/input/event3", true},
                      DeviceCase{{"variable_set_empty"}, 1, "", false},
                      DeviceCase{{"variable_names_a_missing_one"}, 1, "/dev/input/event3", false},
                      DeviceCase{{"default_device_missing"}, -1, nullptr, false}),
    CaseName());

// A working panel that reports a pen up (or hovering) while nobody touches it: each report is
// read and dropped by the filters, without a trace, however many come before the first touch or
// between two touches.
struct PenUpCase : Case {
    std::string frames;
    std::string lines;
};

class TouchpanelPenUp : public NativeTool<::testing::TestWithParam<PenUpCase>> {};

TEST_P(TouchpanelPenUp, ReportsWithoutATouchLeaveNoTrace) {
    sim::TouchScenario scenario;
    scenario.frames = GetParam().frames;
    expect_result(run_touch(scenario).result, {start + GetParam().lines + end, "", 0});
}

INSTANTIATE_TEST_SUITE_P(
    Touchpanel, TouchpanelPenUp,
    ::testing::Values(PenUpCase{{"before_the_first_touch"},
                                pen_up(25, 0) + held(100, 200, 21, 300000),
                                touch_lines(1, 20, 100, 200, 300000)},
                      // Five frames, the lift (a sample of pressure 0 where the pen was), then the
                      // pen-up reports that follow it, then the next touch.
                      PenUpCase{{"between_two_touches"},
                                held(100, 200, 5) + release_frame(t0, 50000) + pen_up(25, 60000) +
                                    held(300, 400, 15, 400000),
                                touch_lines(1, 5, 100, 200, 0) + line(6, 50000, 100, 200, 0) +
                                    touch_lines(7, 20, 300, 400, 400000)}),
    CaseName());

// The exclusive hold is taken by the test's first read, before the first touch reaches the
// panel's other readers. The touch comes half a second after the tool first asks the device
// anything: a tool that waits for a touch before its first read never sees it.
TEST_F(Touchpanel, HoldsTheDeviceBeforeTheFirstTouch) {
    sim::TouchScenario scenario;
    scenario.later = {{0.5, held(100, 200, 21)}};
    sim::RunOptions options;
    options.time_limit = 10;
    const TouchRun run = run_touch(scenario, options);
    expect_result(run.result, {start + touch_lines(1, 20, 100, 200, 0) + end, "", 0});
    const auto requests = run.log->requests();
    const auto grab = std::find(requests.begin(), requests.end(), "EVIOCGRAB 1");
    const auto touch = std::find(requests.begin(), requests.end(), "frames");
    ASSERT_NE(touch, requests.end()) << "the touch was never sent";
    EXPECT_LT(grab, touch) << "the hold was not taken before the touch";
}

// A pen that jumps twice: the variance filter takes the first jump for noise and holds it, then,
// when the second lands close to it, hands it on twice, the second time from what it holds. That
// sample is the twentieth here, and no input follows it.
TEST_F(Touchpanel, SampleTheFiltersHoldComesWithoutFurtherInput) {
    sim::TouchScenario scenario;
    scenario.frames = held(100, 200, 18) + touch_frame(500, 500, 50, t0, 180000) +
                      touch_frame(510, 500, 50, t0, 190000);
    sim::RunOptions options;
    options.time_limit = 5;
    const TouchRun run = run_touch(scenario, options);
    expect_result(run.result,
                  {start + touch_lines(1, 18, 100, 200, 0) + line(19, 180000, 500, 500, 50) +
                       line(20, 180000, 500, 500, 50) + end,
                   "", 0});
}

// A device the library rejects: it says so, and its read delivers nothing at once and leaves the
// panel's input where it was. The test ends as a read failure with the error the library met,
// instead of spinning.
TEST_F(Touchpanel, RejectedDeviceEndsTheTest) {
    sim::TouchScenario scenario;
    scenario.rejected = true;
    scenario.frames = held(100, 200, 5);
    const TouchRun run = run_touch(scenario);
    expect_result(run.result, {start,
                               "tslib: Selected device is not a Linux input event device\n"
                               "ts_read: Inappropriate ioctl for device\n",
                               1});
    EXPECT_LT(run.result.seconds, 5);
}

// A failing read of the device: the filter chain turns it into reads that deliver nothing, and
// the test reports the device's error.
TEST_F(Touchpanel, ReadErrorEndsTheTest) {
    sim::TouchScenario scenario;
    scenario.read_error = true;
    scenario.frames = held(100, 200, 5);
    const TouchRun run = run_touch(scenario);
    expect_result(run.result, {start, "ts_read: Input/output error\n", 1});
    EXPECT_LT(run.result.seconds, 5);
}

// A device the library rejects without an error of the system's (it answers every request, but
// has no touch key): each read leaves the input where it was; after more such reads in a row
// than the kernel queues reports, the test ends.
TEST_F(Touchpanel, DeviceThatIsNoTouchscreenEndsTheTest) {
    sim::TouchScenario scenario;
    scenario.no_touch_key = true;
    scenario.frames = held(100, 200, 5);
    const TouchRun run = run_touch(scenario);
    std::string err;
    for (int i = 0; i < 64; ++i) {
        err += "tslib: Selected device is not a touchscreen (missing BTN_TOUCH or BTN_LEFT)\n";
    }
    expect_result(run.result, {start, err + "ts_read: No such device\n", 1});
    EXPECT_LT(run.result.seconds, 5);
}

// A rejected device while nobody touches the panel: the test waits, without spinning, and ends
// at the first touch.
TEST_F(Touchpanel, RejectedDeviceEndsAtTheFirstTouch) {
    sim::TouchScenario scenario;
    scenario.rejected = true;
    scenario.later = {{1.0, held(100, 200, 5)}};
    const TouchRun run = run_touch(scenario);
    expect_result(run.result, {start,
                               "tslib: Selected device is not a Linux input event device\n"
                               "tslib: Selected device is not a Linux input event device\n"
                               "ts_read: Inappropriate ioctl for device\n",
                               1});
    EXPECT_GE(run.result.seconds, 1.0);
    EXPECT_LT(run.result.seconds, 6);
}

// A calibration the library's linear module would end the process with (SIGFPE) is refused
// before the chain is built.
struct CalibrationCase : Case {
    const char* file;
    const char* why;
};

class TouchpanelCalibration : public NativeTool<::testing::TestWithParam<CalibrationCase>> {};

TEST_P(TouchpanelCalibration, RefusedBeforeTheChainReadsIt) {
    sim::TouchScenario scenario;
    scenario.frames = held(100, 200, 21);
    sim::Board board;
    board.attribute("/etc/pointercal", GetParam().file);
    const auto log = sim::add_touchscreen(board, scenario);
    const sim::Result result = board.run_tool({"TOUCHPANEL"});
    expect_result(result, {start + "ts_config error ",
                           "ts_config: calibration " + board.root() +
                               "/etc/pointercal refused: " + GetParam().why + "\n",
                           1});
    EXPECT_TRUE(log->requests().empty()) << "the device was read";
}

INSTANTIATE_TEST_SUITE_P(
    Touchpanel, TouchpanelCalibration,
    ::testing::Values(CalibrationCase{{"divisor_0"}, "2 0 10 0 3 20 0\n", "the divisor is 0"},
                      // x' = -2147483648 / -1 for every sample.
                      CalibrationCase{{"int_min_by_minus_1"},
                                      "0 0 -2147483648 0 1 0 -1\n",
                                      "it divides -2147483648 by -1"}),
    CaseName());

// Nobody touches the panel: the test waits, quietly, until the harness stops it.
TEST_F(Touchpanel, WaitsForATouch) {
    sim::TouchScenario scenario;
    sim::RunOptions options;
    options.time_limit = 1.5;
    const TouchRun run = run_touch(scenario, options);
    EXPECT_TRUE(run.result.timed_out);
    EXPECT_EQ(run.result.out, start);
    EXPECT_EQ(run.result.err, "");
}

} // namespace
