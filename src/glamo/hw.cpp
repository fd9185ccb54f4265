/*
 * Drives the chip's engines from a table: an engine's number picks the row whose steps are applied
 * in order as read-modify-write register updates. Bit 0 of glamo_engine_state gates it all, so
 * enabling comes first; until then a reset or disable returns without touching a register. The
 * register window must already be mapped.
 */
#include "glamo/hw.hpp"

#include <array>
#include <cstdio>
#include <unistd.h>

namespace {

struct Step {
    uint16_t reg;
    uint16_t mask;
    uint16_t value; // written when the engine is switched on; off clears the whole mask
};

// Only the first `count` steps are run; the slots after them are zero-filled padding.
struct Engine {
    std::array<Step, 5> steps;
    size_t count;
    uint16_t reset_reg;
    uint16_t reset_bit;
};

// A step's value is cut to its mask: in the first one 0xFFFE & 0x0F33 gives 0x0F32, so switching
// on sets the mask's other bits but clears bit 0.
constexpr std::array<Engine, 4> engines = {{
    {{{{0x0024, 0x0F33, 0xFFFE},
       {0x0026, 0x0080, 0xFFFF},
       {0x0030, 0x0004, 0xFFFF},
       {0x0202, 0x0044, 0xFFFF},
       {0x0026, 0x0020, 0xFFFF}}},
     5,
     0x0024,
     0x2000},
    {{{{0x0018, 0x0082, 0xFFFF},
       {0x0032, 0x0010, 0xFFFF},
       {0x0030, 0x0004, 0xFFFF},
       {0x0202, 0x0001, 0xFFFF}}},
     4,
     0x0018,
     0x2000},
    {{{{0x001E, 0x0020, 0xFFFF}, {0x0202, 0x0080, 0xFFFF}}}, 2, 0x001E, 0x2000},
    {{{{0x001E, 0x000F, 0xFFFF}, {0x0202, 0x0200, 0xFFFF}, {0x0030, 0x0040, 0xFFFF}}},
     3,
     0x001E,
     0x1000},
}};

constexpr uint32_t enabled = 1;

// Read the register, keep the bits outside the mask, take the mask's bits from value.
void glamo_hw_reg_update(uint32_t offset, uint16_t mask, uint16_t value) {
    const uint16_t old = glamo_reg_read(offset);
    glamo_reg_write(offset, static_cast<uint16_t>((old & ~mask) | (value & mask)));
}

} // namespace

void glamo_hw_engine_enable(unsigned engine) {
    if (engine >= engines.size() || (glamo_engine_state[engine] & enabled)) {
        return;
    }
    // Set ahead of the steps whichever engine is asked for; disabling leaves this bit set.
    glamo_hw_reg_update(0x0030, 0x0001, 0xFFFF);
    const Engine& e = engines[engine];
    for (size_t i = 0; i < e.count; ++i) {
        glamo_hw_reg_update(e.steps[i].reg, e.steps[i].mask, e.steps[i].value);
    }
    glamo_engine_state[engine] |= enabled;
}

void glamo_hw_engine_disable(unsigned engine) {
    if (engine >= engines.size() || !(glamo_engine_state[engine] & enabled)) {
        return;
    }
    const Engine& e = engines[engine];
    for (size_t i = 0; i < e.count; ++i) {
        glamo_hw_reg_update(e.steps[i].reg, e.steps[i].mask, 0);
    }
    glamo_engine_state[engine] &= ~enabled;
}

void glamo_hw_engine_reset(unsigned engine) {
    if (engine >= engines.size() || !(glamo_engine_state[engine] & enabled)) {
        return;
    }
    const Engine& e = engines[engine];
    glamo_hw_reg_update(e.reset_reg, e.reset_bit, 0xFFFF);
    ::usleep(1000);
    glamo_hw_reg_update(e.reset_reg, e.reset_bit, 0);
    ::usleep(1000);
}

void glamo_hw_dump(uint32_t offset, int32_t count) {
    std::printf("reg       val\n");
    for (int32_t i = 0; i < count; ++i) {
        // Registers are two bytes apart: 10 of them from 0x1600 end at 0x1612.
        const uint32_t reg = offset + 2 * static_cast<uint32_t>(i);
        std::printf("0x%06x: 0x%04x\n", reg, glamo_reg_read(reg));
    }
}
