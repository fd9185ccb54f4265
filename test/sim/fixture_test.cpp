// A fault or watch of the simulated board that cannot do its part fails the case with a message
// naming it, never with an output that blames the tool.

#include "e2e.hpp"
#include "sim/chip.hpp"
#include "sim/display.hpp"

#include <gtest/gtest-spi.h>

#include <cerrno>
#include <string>

namespace {

struct FixtureCase : Case {
    bool graphics; // runs the GRAPHICS test on a healthy chip; otherwise /bin/true
    void (*arm)(sim::Board&);
    std::string error;
};

class Fixtures : public NativeTool<::testing::TestWithParam<FixtureCase>> {};

TEST_P(Fixtures, ThatDoNotDoTheirPartFailTheCaseNamingThemselves) {
    const FixtureCase& c = GetParam();
    sim::Board board;
    const sim::FramebufferScenario fb;
    sim::add_display(board, {}, fb);
    sim::add_chip(board, {}, fb.smem_start);
    c.arm(board);
    const sim::Result result =
        c.graphics ? board.run_tool({"GRAPHICS"}) : board.run("/bin/true", {"true"});
    EXPECT_EQ(result.fixture_error, c.error);
    // The comparison with the healthy output the run did show fails on the fixture alone.
    const std::string healthy =
        c.graphics ? banners("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => ok\n") : "";
    EXPECT_EQ(result.out, healthy);
    EXPECT_NONFATAL_FAILURE(expect_result(result, {healthy, "", 0}), c.error);
}

// A byte of the chip's video memory that the tool's check does not cover.
constexpr uint64_t untested_byte = 0x08800000 + 0x300000;

INSTANTIATE_TEST_SUITE_P(
    Sim, Fixtures,
    ::testing::Values(
        FixtureCase{{"watch_that_never_sees_a_store"},
                    true,
                    [](sim::Board& b) {
                        b.watch_writes(
                            "/dev/mem", untested_byte, 1, [] {}, "untested byte");
                    },
                    "\"untested byte\" was armed but the tool never stored into its bytes"},
        FixtureCase{{"watch_whose_bytes_are_never_mapped"},
                    false,
                    [](sim::Board& b) {
                        b.watch_writes(
                            "/dev/mem", untested_byte, 1, [] {}, "untested byte");
                    },
                    "\"untested byte\" was never armed: the tool never mapped its bytes"},
        FixtureCase{{"fault_that_never_matches"},
                    true,
                    [](sim::Board& b) {
                        b.fail_syscall([](int, long number,
                                          const unsigned long(&)[6]) { return number == -2; },
                                       EIO, "a call no program makes fails");
                    },
                    "\"a call no program makes fails\" never matched a system call of the tool"}),
    CaseName());

} // namespace
