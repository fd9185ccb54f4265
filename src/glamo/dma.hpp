// The Glamo command queue: 16-bit command words staged in a buffer and delivered through a ring
// in video memory (GLAMO_DMA_MODE_CMDQ) or performed as register writes (GLAMO_DMA_MODE_MMIO).
#pragma once

#include <cstdint>

constexpr int GLAMO_DMA_MODE_MMIO = 0;
constexpr int GLAMO_DMA_MODE_CMDQ = 1;

struct glamo_dma {
    int32_t mode;
    uint16_t* buf;    // staging buffer
    int32_t buf_size; // its capacity in bytes
    int32_t buf_len;  // bytes staged
    volatile uint16_t* ring;
    int32_t ring_size; // bytes
    int32_t read_pos;  // half-words, as last learnt from the chip
    int32_t write_pos; // half-words, after the last one stored
};

// A new queue; none when memory runs out. In CMDQ mode switches the command-queue engine on and
// points the chip at the ring.
glamo_dma* glamo_dma_new(int mode);
// Delivers the staged commands.
void glamo_dma_flush(glamo_dma* queue);
// Waits, at most a second, until the chip's status register 0x1612 shows the kind's bits (0:
// bits 0 and 1; 1 and 2: bit 2). False when it did not, or for an unknown kind.
bool glamo_dma_wait(glamo_dma* queue, unsigned kind);
// Switches the command-queue engine off and frees the queue.
void glamo_dma_destroy(glamo_dma* queue);
// Prints the queue's registers, positions and the start of the ring.
void glamo_dma_dump(const glamo_dma* queue);
