// The device models keep the kernel's rules and stand on their own: the console driver's
// numbers, a receiver whose caller drops its log or whose line is flooded, the pictures of the
// panel, and a served attribute that stays its user's.

#include "e2e.hpp"
#include "sim/display.hpp"
#include "sim/fifo_attribute.hpp"
#include "sim/gps.hpp"
#include "sim/paths.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

TEST(ConsoleModel, RefusesConsoleNumbersTheKernelDoesNotHave) {
    sim::Board board;
    sim::add_display(board, {}, {});
    const sim::Result result = board.run(VT_PROBE, {"vt_probe", "0", "64", "-1", "63"});
    const std::string refused = ": No such device or address\n";
    expect_result(result,
                  {"VT_ACTIVATE 0" + refused + "VT_WAITACTIVE 0" + refused + "VT_ACTIVATE 64" +
                       refused + "VT_WAITACTIVE 64" + refused + "VT_ACTIVATE -1" + refused +
                       "VT_WAITACTIVE -1" + refused + "VT_ACTIVATE 63: ok\nVT_WAITACTIVE 63: ok\n",
                   "", 0});
}

TEST(GpsModel, ServesThePowerAttributeWhenTheCallerDropsTheLog) {
    sim::GpsScenario scenario = sim::healthy_gps();
    scenario.serial_line = false;
    sim::Board board;
    sim::add_gps(board, scenario); // the log goes at once
    sim::RunOptions options;
    options.time_limit = 20;
    expect_result(board.run_tool({"GPS"}, options),
                  {banners("GPS", "[GPS] Power on ok ; PMU V=3000\n"
                                  "[GPS] NMEA data receive failed 00\n"),
                   "", 0});
}

TEST(FifoAttribute, AFreshFifoKeepsTheOwnerOfTheOneItReplaces) {
    // The console's sandboxed user owns the board's attributes; after each reader, the next one
    // must still be able to open the attribute.
    sim::Board board;
    const std::string path = board.fifo("/sys/class/power_supply/battery/voltage_now");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    sim::FifoAttribute attribute(path, {"3912\n"});
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    attribute.serve();
    char value[16] = {};
    EXPECT_EQ(::read(reader, value, sizeof value), 5);
    ::close(reader);
    EXPECT_STREQ(value, "3912\n");
    struct stat fresh {};
    ASSERT_EQ(::lstat(path.c_str(), &fresh), 0);
    EXPECT_TRUE(S_ISFIFO(fresh.st_mode));
    EXPECT_EQ(fresh.st_uid, 65534u);
    EXPECT_EQ(fresh.st_gid, 65534u);
}

TEST(Pictures, ShowEachPixelInItsColours) {
    // Two by two RGB565 pixels, in a line longer than the picture: red, green / blue, white.
    sim::FramebufferScenario fb;
    fb.xres = 2;
    fb.yres = 2;
    fb.line_length = 6;
    const uint16_t pixels[] = {0xF800, 0x07E0, 0x1234, 0x001F, 0xFFFF, 0x1234};
    const std::string frame(reinterpret_cast<const char*>(pixels), sizeof pixels);
    const std::string path = ::testing::TempDir() + "pictures_test.png";
    sim::write_png(path, frame, fb);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    std::remove(path.c_str());
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(rgb, (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
}

// A board kept up for a long session: whatever floods its GPS line between two runs of the
// tool, the receiver keeps a bounded log and understands the next run's commands.
TEST(GpsModel, AFloodedLineCostsNoMemoryAndTheNextRunStillWorks) {
    sim::GpsScenario scenario = sim::healthy_gps();
    scenario.cycles = true;
    scenario.power = sim::GpsScenario::Power::missing;
    sim::Board board;
    const auto log = sim::add_gps(board, scenario);
    board.attribute(sim::paths::gps_power, scenario.readback);
    sim::RunOptions options;
    options.time_limit = 60;
    // One session, as on the console: the tool, the flood, the tool again.
    const sim::Result result = board.run(
        "/bin/sh",
        {"sh", "-c",
         "\"$0\" GPS | tail -n 2; head -c 4000000 /dev/zero >/dev/ttySAC1 && echo flooded; "
         "\"$0\" GPS | tail -n 2",
         sim::boardtest_binary()},
        options);
    const std::string ok = "[GPS] Signal testing OK\n[GPS] end test\n";
    expect_result(result, {ok + "flooded\n" + ok, "", 0});
    EXPECT_LE(log->received.size(), sim::Receiver::kept_bytes);
}
