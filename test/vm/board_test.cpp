// The lights on the kernel's gpio-leds and gpio-backlight drivers, the dispatcher through the
// test links, and the tests whose attributes no mainline driver provides.

#include "emulated_board.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string lights = "/sys/class/leds/tango-aux:red/brightness "
                           "/sys/class/leds/tango-power:blue/brightness "
                           "/sys/class/leds/tango-power:orange/brightness "
                           "/sys/class/leds/rumba:vibrator/brightness";

// Runs a test while the board samples the kernel's brightness of the red, blue and orange LEDs
// and the vibrator every 50 ms; gives the run, the lit states in the order they were seen (each
// a text such as "1 0 0 0"), and the state after the run. A state counts once two samples in a
// row saw it: one sample reads the four attributes one after the other, and may straddle a
// switch.
struct LightsRun {
    vm::Result result;
    std::vector<std::string> lit;
    std::string last;
};

LightsRun run_sampled(const std::string& test) {
    LightsRun run;
    run.result = board().run("(while :; do echo $(cat " + lights +
                             "); usleep 50000; done) >/tmp/lights 2>&1 & boardtest " + test +
                             "; status=$?; kill $!; exit $status");
    std::istringstream samples(shell("cat /tmp/lights"));
    std::string previous;
    for (std::string state; std::getline(samples, state); previous = state) {
        if (state == previous && state != "0 0 0 0" &&
            (run.lit.empty() || run.lit.back() != state)) {
            run.lit.push_back(state);
        }
    }
    run.last = shell("echo $(cat " + lights + ")");
    return run;
}

TEST(Lights, LedLightsRedBlueAndOrangeInTurn) {
    const LightsRun run = run_sampled("LED");
    // The brightness line shows what the kernel's red LED read before the test.
    expect_result(
        run.result,
        {banners("LED", "[led-aux-bar] turn on \n[led-aux-bar] brightness : 0\n\n"), "", 0});
    // The driver's largest brightness is 1: a write of 255 reads back as 1.
    EXPECT_EQ(run.lit, (std::vector<std::string>{"1 0 0 0", "0 1 0 0", "0 0 1 0"}));
    EXPECT_EQ(run.last, "0 0 0 0\n");
}

TEST(Lights, VibratorRunsAndStops) {
    const LightsRun run = run_sampled("VIBRATOR");
    expect_result(run.result, {banners("VIBRATOR"), "", 0});
    EXPECT_EQ(run.lit, std::vector<std::string>{"0 0 0 1"});
    EXPECT_EQ(run.last, "0 0 0 0\n");
}

TEST(Lights, BacklightShowsTheDriversBrightness) {
    for (const char* level : {"0", "1"}) {
        SCOPED_TRACE(level);
        const vm::Result result = board().run(std::string("echo ") + level +
                                              " >/sys/class/backlight/pcf50633-bl/brightness"
                                              " && boardtest BACKLIGHT");
        expect_result(result, {banners("BACKLIGHT",
                                       std::string("[backlight] brightness : ") + level + "\n \n"),
                               "", 0});
    }
}

// The five tests that print their banners only, each started another way: by its link in the
// working directory, by its link through the search path, and by name.
TEST(Dispatch, PlaceholdersThroughTheTestLinks) {
    expect_result(board().run("cd /usr/bin && ./AUDIO"), {banners("AUDIO"), "", 0});
    expect_result(board().run("NORFLASH"), {banners("NORFLASH"), "", 0});
    expect_result(board().run("cd / && SENSOR"), {banners("SENSOR"), "", 0});
    expect_result(board().run("boardtest SDCARD"), {banners("SDCARD"), "", 0});
    expect_result(board().run("exec -a WIRELESS boardtest"), {banners("WIRELESS"), "", 0});
    // A name outside the table runs nothing; so does a full path, whose name is what follows
    // its first slash.
    expect_result(board().run("boardtest FOO"), {"", "", 0});
    expect_result(board().run("/usr/bin/SENSOR"), {"", "", 0});
}

// Battery voltage, Bluetooth power and reset, and the clock's settime and readtime come from
// the board's own drivers: here they are missing, and each test takes its path for that.
TEST(MissingAttributes, EachTestTakesItsPathForAMissingNode) {
    EXPECT_EQ(shell("for a in /sys/bus/i2c/drivers/pcf50633/0-0073/battvolt "
                    "/sys/bus/platform/devices/rumba-pm-bt.0/power_on "
                    "/sys/bus/platform/devices/rumba-pm-bt.0/reset "
                    "/sys/class/rtc/rtc0/settime /sys/class/rtc/rtc0/readtime; "
                    "do test -e $a && echo $a; done; true"),
              "");
    expect_result(board().run("boardtest BATTERY"),
                  {"[BATTERY] start test\n[BATTERY] Fail [BATTERY] end test\n", "", 0});
    expect_result(board().run("boardtest BLUETOOTH"),
                  {banners("BLUETOOTH", "[BLUETOOTH] error\n"), "", 0});
    expect_result(board().run("boardtest RTC"),
                  {banners("RTC", "[RTC] write : [RTC] read : "),
                   "cat: can't open '/sys/class/rtc/rtc0/settime': No such file or directory\n"
                   "cat: can't open '/sys/class/rtc/rtc0/readtime': No such file or directory\n",
                   0});
}

} // namespace
