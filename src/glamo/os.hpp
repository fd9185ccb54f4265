// Access to the Glamo graphics chip from user space: its register window and video memory,
// mapped through /dev/mem.
#pragma once

#include <base/io.hpp>

#include <cstdint>
#include <linux/fb.h>

// Base of the mapped register window (0x2400 bytes of 16-bit registers, named by byte offset).
extern volatile uint8_t* glamo_mmio;
// Base of the mapped video memory (8 MiB).
extern volatile uint8_t* glamo_fb;
// The framebuffer's line length in bytes.
extern int32_t glamo_pitch;
// /dev/fb0 and /dev/mem, open from glamo_os_init to glamo_os_finish.
extern io::Fd glamo_fb_fd;
extern io::Fd glamo_mem_fd;
// The framebuffer's fixed screen information; its smem_len is the video memory mapped.
extern fb_fix_screeninfo glamo_fix;
// Bit 0 set: this process has enabled the engine.
extern uint32_t glamo_engine_state[4];

constexpr uint32_t GLAMO_REGISTER_BASE = 0x08000000;
constexpr uint32_t GLAMO_REGISTER_SIZE = 0x2400;
constexpr uint32_t GLAMO_VRAM_SIZE = 0x800000;
// The chip answers 16 MiB of physical addresses from its register window on; its video memory
// must lie there, clear of the registers.
constexpr uint32_t GLAMO_CHIP_SIZE = 0x1000000;

// Whether a video-memory window of GLAMO_VRAM_SIZE bytes from physical address `start` lies
// within the chip and clear of its register window.
bool glamo_vram_window_ok(uint64_t start);

// Maps the chip. On any failure prints one line and ends the process with status 1.
void glamo_os_init();
// Unmaps the chip and closes the devices.
void glamo_os_finish();
