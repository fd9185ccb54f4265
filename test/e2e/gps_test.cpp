// GPS on the simulated receiver: power check, NMEA reception, cold start, signal check.

#include "e2e.hpp"
#include "sim/gps.hpp"
#include "sim/paths.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <string>
#include <vector>

namespace {

using sim::Burst;
using sim::GpsScenario;
using sim::nmea;

const std::string stop_command("\xB5\x62\x06\x04\x04\x00\xFF\x07\x08\x00\x1C\x85", 12);
const std::string start_command("\xB5\x62\x06\x04\x04\x00\xFF\x07\x09\x00\x1D\x87", 12);

const std::string rmc = nmea("GPRMC,083723.00,A,5155.55442,N,00434.65873,E,0.211,,210810,,,A");
const std::string gsv_weak =
    nmea("GPGSV,1,1,04,05,04,187,20,08,11,078,29,09,43,270,37,12,03,212,30");
const std::string gsv_strong =
    nmea("GPGSV,1,1,04,05,04,187,20,08,11,078,46,09,43,270,37,12,03,212,30");
const std::string weak_lines = "PRN= 5, CN: 20\nPRN= 8, CN: 29\nPRN= 9, CN: 37\nPRN= 12, CN: 30\n";
const std::string strong_lines = "PRN= 5, CN: 20\nPRN= 8, CN: 46\n";

const std::string start = "[GPS] start test\n";
const std::string end = "[GPS] end test\n";
const std::string powered = "[GPS] Power on ok ; PMU V=3000\n";
const std::string talking = powered + "[GPS] NMEA data receive OK\n";
const std::string cold_started = talking + "[GPS] Cold start testing OK\n";
const std::string signal_ok = "[GPS] Signal testing OK\n";

// A receiver that works, fast: small bursts at 115200 baud, five a second.
GpsScenario quick() {
    GpsScenario s;
    s.baud = 115200;
    s.period = 0.2;
    s.before_stop = {{rmc, gsv_weak}};
    s.after_start = {{rmc, gsv_weak}, {rmc, gsv_strong}};
    return s;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// A line of exactly `length` characters (line end included) holding an accepted identifier.
std::string line_of(size_t length) {
    const std::string head = "$GPRMC,";
    return head + std::string(length - head.size() - 2, 'x') + "\r\n";
}

struct GpsCase : Case {
    void (*setup)(GpsScenario&);
    std::string out;
    std::string received; // what the receiver must have heard
};

class Gps : public ::testing::TestWithParam<GpsCase> {};

TEST_P(Gps, StagesPassOrFailAsTheReceiverBehaves) {
    const GpsCase& c = GetParam();
    GpsScenario scenario = quick();
    c.setup(scenario);
    sim::Board board;
    const auto log = sim::add_gps(board, scenario);
    const sim::Result result = board.run_tool({"GPS"});
    expect_result(result, {c.out, "", 0});
    EXPECT_EQ(log->received, c.received);
    if (scenario.power == GpsScenario::Power::served) {
        EXPECT_EQ(log->power_writes, "1");
    }
    EXPECT_LT(result.seconds, 20);
}

const std::string both = stop_command + start_command;
const std::string healthy_out = start + cold_started + weak_lines + strong_lines + signal_ok + end;

INSTANTIATE_TEST_SUITE_P(
    Gps, Gps,
    ::testing::Values(
        GpsCase{{"healthy"}, [](GpsScenario&) {}, healthy_out, both},
        GpsCase{{"power_attribute_missing"},
                [](GpsScenario& s) { s.power = GpsScenario::Power::missing; },
                start + "[GPS] Can't Open GPS sysfs power control\r\n" +
                    "[GPS] NMEA data receive OK\n" + "[GPS] Cold start testing OK\n" + weak_lines +
                    strong_lines + signal_ok + end,
                both},
        // A read-back that cannot be read is an empty one: the line has no end of its own.
        GpsCase{{"power_unreadable"},
                [](GpsScenario& s) { s.power = GpsScenario::Power::unreadable; },
                start + "[GPS] Power on failed ; PMU " + end,
                ""},
        GpsCase{{"readback_with_carriage_return"},
                [](GpsScenario& s) { s.readback = "1, V=3000\r\n"; },
                start + "[GPS] Power on failed ; PMU V=3000\r\n" + end,
                ""},
        GpsCase{{"readback_without_newline"},
                [](GpsScenario& s) { s.readback = "1, V=3000"; },
                start + "[GPS] Power on failed ; PMU V=3000" + end,
                ""},
        // Only digits make the number: no character counts as its code minus that of "0", and
        // the number does not wrap around.
        GpsCase{{"readback_with_a_colon"},
                [](GpsScenario& s) { s.readback = "1, V=299:\n"; },
                start + "[GPS] Power on failed ; PMU V=299:\n" + end,
                ""},
        GpsCase{{"readback_past_2_to_the_32"},
                [](GpsScenario& s) { s.readback = "1, V=4294970296\n"; },
                start + "[GPS] Power on failed ; PMU V=4294970296\n" + end,
                ""},
        GpsCase{{"readback_off"},
                [](GpsScenario& s) { s.readback = "0, V=3000\n"; },
                start + "[GPS] Power on failed ; PMU V=3000\n" + end,
                ""},
        // A read-back that fills the whole buffer still ends where the read ended.
        GpsCase{{"readback_of_9000_bytes"},
                [](GpsScenario& s) { s.readback = "1" + std::string(8999, 'x'); },
                start + "[GPS] Power on failed ; PMU " + std::string(8189, 'x') + end,
                ""},
        GpsCase{{"readback_short"},
                [](GpsScenario& s) { s.readback = "1\n"; },
                start + "[GPS] Power on failed ; PMU " + end,
                ""},
        GpsCase{{"silent_receiver"},
                [](GpsScenario& s) { s.talks = false; },
                start + powered + "[GPS] NMEA data receive failed 00\n" + end,
                ""},
        GpsCase{{"no_serial_line"},
                [](GpsScenario& s) { s.serial_line = false; },
                start + powered + "[GPS] NMEA data receive failed 00\n" + end,
                ""},
        // Any byte in the first second passes, text or not.
        GpsCase{{"single_binary_byte"},
                [](GpsScenario& s) { s.before_stop = {{"\xff"}}; },
                healthy_out,
                both},
        GpsCase{{"keeps_talking_after_stop"},
                [](GpsScenario& s) { s.obeys_stop = false; },
                start + talking + "[GPS] Cold start testing failed 00\n" + end,
                stop_command},
        GpsCase{{"unknown_first_sentence"},
                [](GpsScenario& s) {
                    s.after_start = {{nmea("GPTXT,01,01,02,ANTSTATUS=OK"), rmc, gsv_strong}};
                },
                start + talking + "[GPS] Cold start testing failed 01\n" + end,
                both},
        // Lines without a dollar sign (an acknowledgement, an empty line) do not decide.
        GpsCase{{"lines_without_dollar_first"},
                [](GpsScenario& s) {
                    s.after_start = {
                        {"\r\n", std::string("\xB5\x62\x05\x01\x02\x00\x06\x04\x13\x4D\r\n", 12),
                         rmc, gsv_weak},
                        {rmc, gsv_strong}};
                },
                healthy_out,
                both},
        GpsCase{{"line_over_limit"},
                [](GpsScenario& s) { s.after_start = {{line_of(1023)}}; },
                start + talking + "Discarding \"" + line_of(1023) +
                    "\"\n[GPS] Cold start testing failed 01\n" + end,
                both},
        GpsCase{{"line_at_limit"},
                [](GpsScenario& s) {
                    s.after_start = {{line_of(1022), gsv_strong}};
                },
                start + cold_started + strong_lines + signal_ok + end,
                both},
        GpsCase{{"gsv_after_other_text"},
                [](GpsScenario& s) {
                    s.after_start = {{rmc, "xx" + gsv_strong}};
                },
                start + cold_started + strong_lines + signal_ok + end,
                both},
        // 180 lines, none with a strong satellite: no closing line. Stage 3 took the first RMC;
        // of the 180 lines after it, every other one is a GSV sentence.
        GpsCase{{"never_a_strong_satellite"},
                [](GpsScenario& s) {
                    s.period = 0.05;
                    s.after_start = {{rmc, gsv_weak}};
                },
                start + cold_started + repeated(weak_lines, 90) + end,
                both},
        // A multi-constellation receiver's $GN sentences are none of the accepted identifiers.
        GpsCase{{"gn_talker_receiver"},
                [](GpsScenario& s) {
                    auto capture = sim::capture_bursts("ublox-neo-m8n");
                    capture.erase(capture.begin());
                    s.before_stop = s.after_start = capture;
                },
                start + talking + "[GPS] Cold start testing failed 01\n" + end,
                both}),
    CaseName());

// The bounded waits: a silent receiver ends a line-mode read after three seconds, the cold-start
// stage after ten, and the signal stage after a minute, not nine.
struct ColdStartBound : Case {
    void (*setup)(GpsScenario&);
    double at_least, below; // seconds from "receive OK" to the failure line
};

class GpsColdStartBound : public ::testing::TestWithParam<ColdStartBound> {};

TEST_P(GpsColdStartBound, EndsTheTestWithCode02) {
    GpsScenario scenario = quick();
    GetParam().setup(scenario);
    sim::Board board;
    sim::add_gps(board, scenario);
    const sim::Result result = board.run_tool({"GPS"});
    expect_result(result, {start + talking + "[GPS] Cold start testing failed 02\n" + end, "", 0});
    const double stage_end = result.time_of("failed 02") - result.time_of("receive OK\n");
    EXPECT_GE(stage_end, GetParam().at_least);
    EXPECT_LT(stage_end, GetParam().below);
}

std::string noise_lines() {
    std::string noise;
    for (int i = 0; i < 200; ++i) {
        noise += static_cast<char>(0x80 + (i * 37) % 0x80);
        if (i % 50 == 49) {
            noise += "\r\n";
        }
    }
    return noise;
}

INSTANTIATE_TEST_SUITE_P(
    GpsBounds, GpsColdStartBound,
    ::testing::Values(
        // Stop, pause, an empty byte-mode read, start, pause: three seconds; then three of silence.
        ColdStartBound{{"silent_after_start"}, [](GpsScenario& s) { s.resumes = false; }, 5.8, 9.5},
        // Lines of noise without a dollar sign: the stage's ten seconds run out.
        ColdStartBound{{"noise_without_sentences"},
                       [](GpsScenario& s) { s.after_start = {{noise_lines()}}; },
                       12.8,
                       16.5}),
    CaseName());

// The line hangs up right after the start command (the device side goes away: every read then
// returns nothing at once). The stage waits as on a quiet line, without spinning, and ends with
// the same code at its ten seconds.
TEST(GpsBounds, LineHangingUpAfterTheStartCommand) {
    sim::Board board;
    const auto log = sim::add_gps(board, quick());
    auto hung_up = std::make_shared<bool>(false);
    auto cpu_seconds = std::make_shared<double>(0);
    const int device = board.device_fd(sim::paths::gps_serial);
    board.add_model([&board, log, hung_up, cpu_seconds, device](double, int pid) {
        if (!*hung_up && log->received.find(start_command) != std::string::npos) {
            // The device side closes (its number stays taken, by /dev/null, for the testbed).
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            *hung_up = null >= 0 && ::dup3(null, device, O_CLOEXEC) == device;
            ::close(null);
        }
        // The tool's processor time so far, from /proc (user and system, in clock ticks).
        if (FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            unsigned long user = 0, system = 0;
            if (std::fscanf(stat,
                            "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                            &user, &system) == 2) {
                *cpu_seconds = static_cast<double>(user + system) / ::sysconf(_SC_CLK_TCK);
            }
            std::fclose(stat);
        }
    });
    const sim::Result result = board.run_tool({"GPS"});
    ASSERT_TRUE(*hung_up) << "the fixture never hung the line up";
    expect_result(result, {start + talking + "[GPS] Cold start testing failed 02\n" + end, "", 0});
    const double stage = result.time_of("failed 02") - result.time_of("receive OK\n");
    EXPECT_GE(stage, 12.0); // three seconds to the start command, then the stage's ten
    EXPECT_LT(stage, 16.5);
    EXPECT_LT(*cpu_seconds, 1.0) << "the stage spun on the hung-up line";
}

// A receiver that dies in the signal stage: each read waits its three seconds until the stage's
// minute is up, and the remaining attempts then fail at once.
TEST(GpsBounds, ReceiverDyingInTheSignalStage) {
    GpsScenario scenario = quick();
    scenario.after_start = {{rmc}};
    scenario.after_start_repeats = false;
    sim::Board board;
    sim::add_gps(board, scenario);
    sim::RunOptions options;
    options.time_limit = 90;
    const sim::Result result = board.run_tool({"GPS"}, options);
    expect_result(
        result,
        {start + cold_started + repeated("[GPS] NMEA data receive failed\n", 180) + end, "", 0});
    const double first_failure = result.time_of("[GPS] NMEA data receive failed\n", 0);
    EXPECT_GE(first_failure - result.time_of("Cold start testing OK\n"), 2.3);
    const double stage = result.time_of(end) - result.time_of("Cold start testing OK\n");
    EXPECT_GE(stage, 59);
    EXPECT_LT(stage, 65);
}

// One silence longer than a read's wait fails that attempt only: the next read hears the
// receiver again, and its strong satellite passes the stage.
TEST(GpsBounds, ReceiverPausingInTheSignalStage) {
    GpsScenario scenario = quick();
    scenario.after_start = {{rmc, gsv_weak}, {rmc, gsv_strong}};
    // Longer than a read's three seconds by enough that a tool slowed by a loaded machine still
    // meets the silence.
    scenario.pause = 5.0;
    scenario.pause_before = 1;
    sim::Board board;
    sim::add_gps(board, scenario);
    const sim::Result result = board.run_tool({"GPS"});
    expect_result(result, {start + cold_started + weak_lines + "[GPS] NMEA data receive failed\n" +
                               strong_lines + signal_ok + end,
                           "", 0});
    EXPECT_GE(result.time_of(signal_ok) - result.time_of("[GPS] NMEA data receive failed\n"), 0.4);
}

// The healthy board's receiver replays a real capture: weak satellites after the cold start, a
// strong one some seconds later.
TEST(Gps, HealthyReceiverFromARealCapture) {
    sim::Board board;
    const auto log = sim::add_gps(board, sim::healthy_gps());
    const sim::Result result = board.run_tool({"GPS"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(start + cold_started + "PRN= ", 0), 0u) << result.out;
    const std::string tail = "CN: 45\n" + signal_ok + end;
    ASSERT_GE(result.out.size(), tail.size());
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    EXPECT_EQ(log->received, both);
    EXPECT_LT(result.seconds, 30);
}

// gps_serial_setup on the simulated line, seen from the device side of its pty. The probe is
// built for this machine only, so its cases run with the native build.
class SerialSetup : public NativeTool<> {
  protected:
    void SetUp() override {
        NativeTool::SetUp();
        if (IsSkipped()) {
            return;
        }
        GpsScenario scenario;
        scenario.talks = false;
        sim::add_gps(board, scenario);
        line = board.device_fd(sim::paths::gps_serial);
        // Start from a line in a different state: canonical, echoing, 115200 baud, and with
        // flags the routine must leave alone.
        termios t{};
        ASSERT_EQ(::tcgetattr(line, &t), 0);
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_iflag |= IGNCR;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        ASSERT_EQ(::tcsetattr(line, TCSANOW, &t), 0);
    }

    termios setup(int byte_mode) {
        const sim::Result result =
            board.run(SERIAL_SETUP_PROBE, {"probe", std::to_string(byte_mode)});
        EXPECT_EQ(result.status, 0);
        termios t{};
        EXPECT_EQ(::tcgetattr(line, &t), 0);
        return t;
    }

    static void expect_mode(const termios& t, bool byte_mode) {
        EXPECT_EQ((t.c_lflag & ICANON) != 0, !byte_mode);
        EXPECT_EQ(t.c_lflag & ECHO, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], byte_mode ? 10 : 0);
        EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
        // Everything else is as it was.
        EXPECT_NE(t.c_lflag & ISIG, 0u);
        EXPECT_NE(t.c_iflag & IGNCR, 0u);
    }

    sim::Board board;
    int line = -1;
};

TEST_F(SerialSetup, SwitchesBetweenByteAndLineMode) {
    expect_mode(setup(1), true);
    expect_mode(setup(0), false);
    expect_mode(setup(0), false);
    expect_mode(setup(1), true);
    expect_mode(setup(7), true); // any non-zero argument is byte mode
}

class SerialSetupWithoutLine : public NativeTool<> {};

TEST_F(SerialSetupWithoutLine, SaysNothing) {
    sim::Board board;
    expect_result(board.run(SERIAL_SETUP_PROBE, {"probe", "1"}), {"", "", 0});
}

} // namespace
