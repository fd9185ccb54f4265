// GRAPHICS on the simulated Glamo chip: mapping, the video memory check and the command queue.

#include "e2e.hpp"
#include "sim/chip.hpp"
#include "sim/display.hpp"

#include <linux/fb.h>

#include <string>

namespace {

using sim::ChipScenario;
using sim::FramebufferScenario;

const std::string start = "[GRAPHICS] start test\n";
const std::string end = "[GRAPHICS] end test\n";
const std::string vram_ok = "[GRAPHICS] VRAM => ok\n";

struct GraphicsCase : Case {
    void (*setup)(ChipScenario&, FramebufferScenario&);
    std::string out;
    int status;
};

class Graphics : public NativeTool<::testing::TestWithParam<GraphicsCase>> {};
class GraphicsChip : public NativeTool<> {};

TEST_P(Graphics, ResultLines) {
    ChipScenario chip_scenario;
    FramebufferScenario fb;
    GetParam().setup(chip_scenario, fb);
    sim::Board board;
    sim::add_display(board, {}, fb);
    const auto chip = sim::add_chip(board, chip_scenario, fb.smem_start);
    const sim::Result result = board.run_tool({"GRAPHICS"});
    expect_result(result, {GetParam().out, "", GetParam().status});
    if (chip) {
        // However the test ended, the command-queue engine is off again (bit 5 of 0x001E, bit 7
        // of 0x0202).
        EXPECT_EQ(chip->reg(0x001E) & 0x0020, 0);
        EXPECT_EQ(chip->reg(0x0202) & 0x0080, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Graphics, Graphics,
    ::testing::Values(
        // The chip cannot be mapped: one line, status 1, no end banner.
        GraphicsCase{{"no_framebuffer"},
                     [](ChipScenario&, FramebufferScenario& f) { f.present = false; },
                     start + "error open fb0\n",
                     1},
        GraphicsCase{
            {"screen_info_fails"},
            [](ChipScenario&, FramebufferScenario& f) { f.fail[FBIOGET_FSCREENINFO] = EINVAL; },
            start + "error FBIOGET_FSCREENINFO\n",
            1},
        GraphicsCase{{"no_memory_device"},
                     [](ChipScenario& c, FramebufferScenario&) { c.mem = false; },
                     start + "error open mem\n",
                     1},
        GraphicsCase{{"video_memory_mapping_fails"},
                     [](ChipScenario& c, FramebufferScenario&) { c.vram_mapping_error = ENOMEM; },
                     start + "error mmap fb\n",
                     1},
        GraphicsCase{
            {"register_mapping_fails"},
            [](ChipScenario& c, FramebufferScenario&) { c.register_mapping_error = EINVAL; },
            start + "error mmap mmio\n",
            1},
        // A byte that does not keep what is stored, at either end of the tested mebibyte.
        GraphicsCase{{"first_byte_bad"},
                     [](ChipScenario& c, FramebufferScenario&) { c.bad_vram_byte = 0x100000; },
                     start + "[GRAPHICS] VRAM => fail\n" + end,
                     0},
        GraphicsCase{{"last_byte_bad"},
                     [](ChipScenario& c, FramebufferScenario&) { c.bad_vram_byte = 0x1FFFFF; },
                     start + "[GRAPHICS] VRAM => fail\n" + end,
                     0},
        GraphicsCase{{"bad_byte_outside_the_range"},
                     [](ChipScenario& c, FramebufferScenario&) {
                         c.bad_vram_byte = 0x200000;
                         c.bad_byte_stored = false;
                     },
                     start + vram_ok + "[GRAPHICS] CMDQ => ok\n" + end,
                     0},
        GraphicsCase{{"write_position_not_kept"},
                     [](ChipScenario& c, FramebufferScenario&) { c.write_position_keeps = false; },
                     start + vram_ok + "[GRAPHICS] CMDQ => fail\n" + end,
                     0},
        // The chip never shows bit 2: the wait gives up after a second.
        GraphicsCase{{"never_idle"},
                     [](ChipScenario& c, FramebufferScenario&) { c.shows_idle = false; },
                     start + vram_ok + "[GRAPHICS] CMDQ => fail\n" + end,
                     0}),
    CaseName());

// The video memory where the framebuffer says it starts: only a window within the chip's 16 MiB
// and clear of its register window is mapped; any other is refused before anything is written.
struct WindowCase : Case {
    unsigned long smem_start;
    std::string out;
    int status;
};

class GraphicsVideoWindow : public NativeTool<::testing::TestWithParam<WindowCase>> {};

TEST_P(GraphicsVideoWindow, OnlyWithinTheChipAndClearOfItsRegisters) {
    FramebufferScenario fb;
    fb.smem_start = GetParam().smem_start;
    sim::Board board;
    sim::add_display(board, {}, fb);
    const auto chip = sim::add_chip(board, {}, fb.smem_start);
    expect_result(board.run_tool({"GRAPHICS"}), {GetParam().out, "", GetParam().status});
    if (GetParam().status != 0) {
        // Every register holds what it held before the run: 0, and the idle bits of 0x1612.
        size_t changed = 0;
        for (uint32_t offset = 0; offset < 0x2400; offset += 2) {
            changed += chip->reg(offset) != (offset == 0x1612 ? 0x0007 : 0);
        }
        EXPECT_EQ(changed, 0u) << "registers written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Graphics, GraphicsVideoWindow,
    ::testing::Values(
        // The memory check's mebibyte would cover the whole register window.
        WindowCase{{"overlapping_the_registers"}, 0x07F00000, start + "error mmap fb\n", 1},
        WindowCase{{"on_the_registers"}, 0x08000000, start + "error mmap fb\n", 1},
        WindowCase{{"past_the_end_of_the_chip"}, 0x08801000, start + "error mmap fb\n", 1},
        WindowCase{{"outside_the_chip"}, 0x10000000, start + "error mmap fb\n", 1},
        WindowCase{{"first_page_after_the_registers"},
                   0x08003000,
                   start + vram_ok + "[GRAPHICS] CMDQ => ok\n" + end,
                   0}),
    CaseName());

TEST_F(GraphicsChip, HealthyChipSeesAHundredCommands) {
    const FramebufferScenario fb;
    sim::Board board;
    sim::add_display(board, {}, fb);
    const auto chip = sim::add_chip(board, {}, fb.smem_start);
    expect_result(board.run_tool({"GRAPHICS"}),
                  {start + vram_ok + "[GRAPHICS] CMDQ => ok\n" + end, "", 0});
    EXPECT_EQ(chip->words_read(), 400u);
    EXPECT_EQ(chip->nonzero_words_read(), 0u);
    EXPECT_EQ(chip->reg(0x1606), 0x320);
    EXPECT_EQ(chip->reg(0x1608), 0);
    EXPECT_EQ(chip->reg(0x160C), 0x1580);
    // The tested range holds its pattern, apart from the ring's 400 words and the two
    // half-words after the ring.
    size_t wrong = 0;
    for (uint32_t o = 0x100000; o < 0x200000; ++o) {
        const bool cleared = o < 0x100320 || (o >= 0x100400 && o < 0x100404);
        wrong += chip->vram(o) != (cleared ? 0 : (o & 0xFF));
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(GraphicsChip, NeverIdleGivesUpAfterASecond) {
    ChipScenario chip_scenario;
    chip_scenario.shows_idle = false;
    sim::Board board;
    sim::add_display(board, {}, {});
    sim::add_chip(board, chip_scenario, FramebufferScenario{}.smem_start);
    const sim::Result result = board.run_tool({"GRAPHICS"});
    EXPECT_GE(result.time_of("CMDQ => fail\n") - result.time_of(vram_ok), 0.9);
    EXPECT_LT(result.seconds, 10);
}

} // namespace
