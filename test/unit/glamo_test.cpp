// The graphics chip layer against a traced register window: every register access in order,
// with the values read and written, and the command queue's ring in ordinary memory.

#include "glamo/dma.hpp"
#include "glamo/hw.hpp"
#include "glamo/os.hpp"
#include "register_trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

// Allocations in this test program can be made to fail: the next `failing_allocations` calls of
// malloc and calloc return none. Everything else goes to the C library's own allocator.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
static int failing_allocations = 0;
static int skipped_allocations = 0;

extern "C" void* malloc(size_t size) {
    if (failing_allocations > 0 && skipped_allocations-- <= 0) {
        --failing_allocations;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    if (failing_allocations > 0 && skipped_allocations-- <= 0) {
        --failing_allocations;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

namespace {

using Writes = std::vector<std::pair<uint32_t, uint16_t>>;

class Glamo : public ::testing::Test {
  protected:
    void SetUp() override {
        glamo_mmio = trace.window();
        glamo_fb = vram.data();
        std::memset(glamo_engine_state, 0, sizeof glamo_engine_state);
    }
    void TearDown() override {
        glamo_mmio = nullptr;
        glamo_fb = nullptr;
        std::memset(glamo_engine_state, 0, sizeof glamo_engine_state);
    }

    std::string printed(void (*action)(Glamo&)) {
        testing::internal::CaptureStdout();
        action(*this);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    uint16_t ring(size_t slot) const {
        uint16_t v = 0;
        std::memcpy(&v, vram.data() + 0x100000 + slot * 2, 2);
        return v;
    }

    RegisterTrace trace{0x3000};
    std::vector<uint8_t> vram = std::vector<uint8_t>(0x200000, 0x5A);
};

// Every masked write reads the register first, then writes it once.
// The video memory's 8 MiB lie within the chip's 16 MiB from 0x08000000, clear of the 0x2400
// bytes of registers at its start.
TEST(GlamoWindow, VideoMemoryOnlyWithinTheChipAndClearOfItsRegisters) {
    EXPECT_TRUE(glamo_vram_window_ok(0x08800000));  // where the board has it
    EXPECT_TRUE(glamo_vram_window_ok(0x08002400));  // right after the registers
    EXPECT_FALSE(glamo_vram_window_ok(0x080023FE)); // over the last register
    EXPECT_FALSE(glamo_vram_window_ok(0x08000000));
    EXPECT_FALSE(glamo_vram_window_ok(0x07F00000)); // ends over the registers
    EXPECT_FALSE(glamo_vram_window_ok(0x08800002)); // ends past the chip
    EXPECT_FALSE(glamo_vram_window_ok(0x00000000));
    EXPECT_FALSE(glamo_vram_window_ok(0x108800000)); // the board's address, 4 GiB further
    EXPECT_FALSE(glamo_vram_window_ok(~uint64_t{0}));
}

TEST_F(Glamo, EnableReadsThenWritesEachRegisterInTurn) {
    glamo_hw_engine_enable(0);
    const std::vector<RegisterAccess> expected = {
        {'r', 0x0030, 0x0000}, {'w', 0x0030, 0x0001}, {'r', 0x0024, 0x0000}, {'w', 0x0024, 0x0F32},
        {'r', 0x0026, 0x0000}, {'w', 0x0026, 0x0080}, {'r', 0x0030, 0x0001}, {'w', 0x0030, 0x0005},
        {'r', 0x0202, 0x0000}, {'w', 0x0202, 0x0044}, {'r', 0x0026, 0x0080}, {'w', 0x0026, 0x00A0}};
    EXPECT_EQ(describe(trace.take()), describe(expected));
    EXPECT_EQ(glamo_engine_state[0], 1u);
}

struct EngineSequence {
    unsigned engine;
    Writes on;
    Writes off;
};

TEST_F(Glamo, EngineSequencesOnAndOff) {
    const std::vector<EngineSequence> engines = {
        {0,
         {{0x30, 0x0001},
          {0x24, 0x0F32},
          {0x26, 0x0080},
          {0x30, 0x0005},
          {0x202, 0x0044},
          {0x26, 0x00A0}},
         {{0x24, 0x0000}, {0x26, 0x0020}, {0x30, 0x0001}, {0x202, 0x0000}, {0x26, 0x0000}}},
        {1,
         {{0x30, 0x0001}, {0x18, 0x0082}, {0x32, 0x0010}, {0x30, 0x0005}, {0x202, 0x0001}},
         {{0x18, 0x0000}, {0x32, 0x0000}, {0x30, 0x0001}, {0x202, 0x0000}}},
        {2, {{0x30, 0x0001}, {0x1E, 0x0020}, {0x202, 0x0080}}, {{0x1E, 0x0000}, {0x202, 0x0000}}},
        {3,
         {{0x30, 0x0001}, {0x1E, 0x000F}, {0x202, 0x0200}, {0x30, 0x0041}},
         {{0x1E, 0x0000}, {0x202, 0x0000}, {0x30, 0x0001}}},
    };
    for (const EngineSequence& e : engines) {
        for (uint32_t reg : {0x18u, 0x1Eu, 0x24u, 0x26u, 0x30u, 0x32u, 0x202u}) {
            trace.preset(reg, 0);
        }
        trace.take();
        glamo_hw_engine_enable(e.engine);
        EXPECT_EQ(trace.take_writes(), e.on) << "engine " << e.engine << " on";
        // A second enable touches no register at all.
        glamo_hw_engine_enable(e.engine);
        EXPECT_TRUE(trace.take().empty()) << "engine " << e.engine;
        glamo_hw_engine_disable(e.engine);
        // Bit 0 of 0x0030 stays set: nothing switches it off.
        EXPECT_EQ(trace.take_writes(), e.off) << "engine " << e.engine << " off";
        EXPECT_EQ(glamo_engine_state[e.engine], 0u);
    }
}

TEST_F(Glamo, DisableOrResetOfAnEngineNotSwitchedOnTouchesNothing) {
    glamo_hw_engine_disable(2);
    glamo_hw_engine_reset(2);
    EXPECT_TRUE(trace.take().empty());
}

TEST_F(Glamo, EngineZeroKeepsBitZeroOfItsClockRegisterClear) {
    trace.preset(0x24, 0xFFFF);
    glamo_hw_engine_enable(0);
    EXPECT_EQ(trace.value(0x24), 0xFFFE);
    glamo_hw_engine_disable(0);
    EXPECT_EQ(trace.value(0x24), 0xF0CC); // bits 0, 1, 4, 5 and 8 to 11 clear
}

TEST_F(Glamo, DisablingEngineOneClearsTheSharedBitOfEngineZero) {
    glamo_hw_engine_enable(0);
    glamo_hw_engine_enable(1);
    glamo_hw_engine_disable(1);
    EXPECT_EQ(trace.value(0x30) & 0x0004, 0);
    EXPECT_EQ(glamo_engine_state[0], 1u);
}

TEST_F(Glamo, ResetPulsesTheResetBitForTwoMilliseconds) {
    glamo_hw_engine_enable(3);
    trace.take();
    const auto start = std::chrono::steady_clock::now();
    glamo_hw_engine_reset(3);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(trace.take_writes(), (Writes{{0x1E, 0x100F}, {0x1E, 0x000F}}));
    EXPECT_GE(took, std::chrono::milliseconds(2));
}

TEST_F(Glamo, EngineNumbersOutsideTheFourAreRefused) {
    glamo_hw_engine_enable(4);
    glamo_hw_engine_reset(7);
    glamo_hw_engine_disable(0xFFFFFFFF);
    EXPECT_TRUE(trace.take().empty());
    for (uint32_t state : glamo_engine_state) {
        EXPECT_EQ(state, 0u);
    }
}

TEST_F(Glamo, DumpPrintsEachRegisterOnce) {
    for (uint32_t i = 0; i < 10; ++i) {
        trace.preset(0x1600 + 2 * i, static_cast<uint16_t>(0x100 * i + 1));
    }
    trace.take();
    EXPECT_EQ(
        printed([](Glamo&) { glamo_hw_dump(0x1600, 10); }),
        "reg       val\n0x001600: 0x0001\n0x001602: 0x0101\n0x001604: 0x0201\n0x001606: 0x0301\n"
        "0x001608: 0x0401\n0x00160a: 0x0501\n0x00160c: 0x0601\n0x00160e: 0x0701\n"
        "0x001610: 0x0801\n0x001612: 0x0901\n");
    EXPECT_EQ(trace.take().size(), 10u);
    EXPECT_EQ(printed([](Glamo&) { glamo_hw_dump(0x1600, 0); }), "reg       val\n");
    EXPECT_EQ(printed([](Glamo&) { glamo_hw_dump(0x1600, -3); }), "reg       val\n");
}

// The command queue in CMDQ mode.

glamo_dma* stage(glamo_dma* q, std::initializer_list<uint16_t> words) {
    for (uint16_t w : words) {
        q->buf[q->buf_len / 2] = w;
        q->buf_len += 2;
    }
    return q;
}

TEST_F(Glamo, NewQueuePointsTheChipAtTheRing) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    ASSERT_NE(q, nullptr);
    const Writes writes = trace.take_writes();
    const Writes engine = {
        {0x30, 0x0001}, {0x1E, 0x0020}, {0x202, 0x0080}, {0x1E, 0x2020}, {0x1E, 0x0020}};
    const Writes registers = {{0x1600, 0x0000}, {0x1602, 0x0010}, {0x1604, 0x0000},
                              {0x1608, 0x0000}, {0x1606, 0x0000}, {0x1610, 0x0000},
                              {0x160E, 0x0000}, {0x160C, 0x1580}};
    Writes expected = engine;
    expected.insert(expected.end(), registers.begin(), registers.end());
    EXPECT_EQ(writes, expected);
    // The two half-words after the ring are cleared; the ring is not.
    EXPECT_EQ(ring(512), 0);
    EXPECT_EQ(ring(513), 0);
    EXPECT_EQ(ring(0), 0x5A5A);
    EXPECT_EQ(q->buf_size, 1024);
    EXPECT_EQ(q->ring_size, 1024);
    EXPECT_EQ(q->write_pos, 0);
    glamo_dma_destroy(q);
    // Reset, then off: the engine's enable bits are clear again.
    EXPECT_EQ(trace.take_writes(),
              (Writes{{0x1E, 0x2020}, {0x1E, 0x0020}, {0x1E, 0x0000}, {0x202, 0x0000}}));
}

// No memory for the queue: none is returned and the chip is not touched.
TEST_F(Glamo, NewQueueWithoutMemory) {
    failing_allocations = 1; // the record
    skipped_allocations = 0;
    EXPECT_EQ(glamo_dma_new(GLAMO_DMA_MODE_CMDQ), nullptr);
    failing_allocations = 1; // the staging buffer, after the record
    skipped_allocations = 1;
    EXPECT_EQ(glamo_dma_new(GLAMO_DMA_MODE_CMDQ), nullptr);
    failing_allocations = 0;
    EXPECT_TRUE(trace.take().empty());
    EXPECT_EQ(glamo_engine_state[GLAMO_ENGINE_CMDQ], 0u);
}

TEST_F(Glamo, FlushStoresThenPublishesHighBeforeLow) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    trace.take();
    glamo_dma_flush(q); // nothing staged: nothing happens
    EXPECT_TRUE(trace.take().empty());

    glamo_dma_flush(stage(q, {0x1111, 0x2222, 0x3333, 0x4444}));
    EXPECT_EQ(trace.take_writes(), (Writes{{0x1608, 0}, {0x1606, 8}}));
    EXPECT_EQ((std::vector<uint16_t>{ring(0), ring(1), ring(2), ring(3)}),
              (std::vector<uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
    EXPECT_EQ(q->write_pos, 4);
    EXPECT_EQ(q->buf_len, 0);
    glamo_dma_destroy(q);
}

TEST_F(Glamo, RingWrapsBeforeAStore) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    // The chip keeps up: it has read up to half-word 384 by the time the ring fills.
    trace.preset(0x160E, 0x0300);
    for (int i = 0; i < 128; ++i) {
        glamo_dma_flush(stage(q, {0, 0, 0, static_cast<uint16_t>(i)}));
    }
    trace.take();
    EXPECT_EQ(q->write_pos, 512);
    EXPECT_EQ(trace.value(0x1606), 0x400);
    glamo_dma_flush(stage(q, {0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(ring(0), 0xA1);
    EXPECT_EQ(ring(3), 0xA4);
    EXPECT_EQ(ring(511), 127);
    EXPECT_EQ(q->write_pos, 4);
    EXPECT_EQ(trace.value(0x1606), 8);
    glamo_dma_destroy(q);
}

// A full ring waits for the chip to read on, but not for ever.
TEST_F(Glamo, FullRingWaitsForTheChipAtMostASecond) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    for (int i = 0; i < 127; ++i) {
        glamo_dma_flush(stage(q, {1, 2, 3, 4}));
    }
    EXPECT_EQ(q->write_pos, 508);
    const auto start = std::chrono::steady_clock::now();
    glamo_dma_flush(stage(q, {5, 6, 7, 8}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(q->write_pos, 512); // delivered all the same
    EXPECT_EQ(ring(511), 8);
    glamo_dma_destroy(q);
}

TEST_F(Glamo, DumpOfANewQueue) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    testing::internal::CaptureStdout();
    glamo_dma_dump(q);
    std::fflush(stdout);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "reg       val\n0x001600: 0x0000\n0x001602: 0x0010\n0x001604: 0x0000\n0x001606: 0x0000\n"
        "0x001608: 0x0000\n0x00160a: 0x0000\n0x00160c: 0x1580\n0x00160e: 0x0000\n"
        "0x001610: 0x0000\n0x001612: 0x0000\nw 0x0, r 0x0\n"
        "0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a 0x5a5a "
        "0x5a5a 0x5a5a 0x5a5a 0x5a5a\n");
    glamo_dma_destroy(q);
}

TEST_F(Glamo, WaitKinds) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    trace.preset(0x1612, 0x0004);
    EXPECT_TRUE(glamo_dma_wait(q, 2));
    EXPECT_TRUE(glamo_dma_wait(q, 1));
    trace.preset(0x1612, 0x0003);
    EXPECT_TRUE(glamo_dma_wait(q, 0));
    trace.take();
    EXPECT_FALSE(glamo_dma_wait(q, 7)); // no such kind: refused without a read
    EXPECT_TRUE(trace.take().empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(glamo_dma_wait(q, 2)); // the bit never comes: a second, then give up
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    trace.take();
    glamo_dma_destroy(q);
}

// The command queue in MMIO mode: the processor performs the commands.
TEST_F(Glamo, RegisterModePerformsSingleAndBurstWrites) {
    glamo_dma* q = glamo_dma_new(GLAMO_DMA_MODE_MMIO);
    EXPECT_TRUE(trace.take().empty());
    stage(q, {0x0100, 0xAAAA,                            // single write
              0x8200, 3, 0x0B01, 0x0B02, 0x0B03, 0xFFFF, // burst of three and its filler
              0x8300, 2, 0x0C01, 0x0C02,                 // burst of two, no filler
              0x0102, 0xBBBB});
    glamo_dma_flush(q);
    EXPECT_EQ(trace.take_writes(), (Writes{{0x100, 0xAAAA},
                                           {0x200, 0x0B01},
                                           {0x202, 0x0B02},
                                           {0x204, 0x0B03},
                                           {0x300, 0x0C01},
                                           {0x302, 0x0C02},
                                           {0x102, 0xBBBB}}));
    EXPECT_EQ(q->buf_len, 0);
    EXPECT_TRUE(glamo_dma_wait(q, 2));
    testing::internal::CaptureStdout();
    glamo_dma_dump(q);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    glamo_dma_destroy(q);
    EXPECT_TRUE(trace.take().empty());
}

} // namespace
