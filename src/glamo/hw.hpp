// Register access and engine control of the Glamo graphics chip.
#pragma once

#include "glamo/os.hpp"

#include <cstdint>

constexpr unsigned GLAMO_ENGINE_CMDQ = 2;

// One 16-bit load or store of a register, by its byte offset in the window.
inline uint16_t glamo_reg_read(uint32_t offset) {
    return *reinterpret_cast<volatile uint16_t*>(glamo_mmio + offset);
}
inline void glamo_reg_write(uint32_t offset, uint16_t value) {
    *reinterpret_cast<volatile uint16_t*>(glamo_mmio + offset) = value;
}

// Switches an engine (0 to 3) on, unless this process has already done so. Other numbers are
// refused: nothing is touched.
void glamo_hw_engine_enable(unsigned engine);
// Switches an engine off, if this process switched it on.
void glamo_hw_engine_disable(unsigned engine);
// Pulses an engine's reset bit for 1 ms, if this process switched the engine on.
void glamo_hw_engine_reset(unsigned engine);
// Prints `count` registers from `offset` upwards.
void glamo_hw_dump(uint32_t offset, int32_t count);
