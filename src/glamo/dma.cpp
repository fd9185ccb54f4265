#include "glamo/dma.hpp"

#include "glamo/hw.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int32_t staging_size = 1024;
constexpr uint32_t ring_offset = 0x100000;
constexpr int32_t ring_bytes = 1024;
constexpr int32_t ring_slots = ring_bytes / 2;

constexpr uint32_t reg_ring_low = 0x1600;
constexpr uint32_t reg_ring_high = 0x1602;
constexpr uint32_t reg_1604 = 0x1604;
constexpr uint32_t reg_write_low = 0x1606;
constexpr uint32_t reg_write_high = 0x1608;
constexpr uint32_t reg_160c = 0x160C;
constexpr uint32_t reg_read_low = 0x160E;
constexpr uint32_t reg_read_high = 0x1610;
constexpr uint32_t reg_status = 0x1612;

// How long the chip may take to show a status, or to make room in the ring.
constexpr auto chip_patience = std::chrono::seconds(1);

// Half-words stored in the ring that the chip has not read, as far as the queue knows.
int32_t unread(const glamo_dma* q) {
    return ((q->write_pos - q->read_pos) % ring_slots + ring_slots) % ring_slots;
}

// The chip's read position, in half-words.
int32_t chip_read_position() {
    const uint32_t bytes = static_cast<uint32_t>(glamo_reg_read(reg_read_high) & 7) << 16 |
                           glamo_reg_read(reg_read_low);
    return static_cast<int32_t>(bytes / 2 % ring_slots);
}

// The ring holds at most 511 unread half-words (512 would look like none). When it is full, wait
// for the chip to read on, at most a second for each half-word; after that the half-word is
// stored all the same.
void make_room(glamo_dma* q) {
    if (unread(q) < ring_slots - 1) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + chip_patience;
    do {
        q->read_pos = chip_read_position();
    } while (unread(q) >= ring_slots - 1 && std::chrono::steady_clock::now() < deadline);
}

void flush_to_ring(glamo_dma* q) {
    const int32_t words = q->buf_len / 2;
    for (int32_t i = 0; i < words; ++i) {
        make_room(q);
        if (q->write_pos >= q->ring_size / 2) {
            q->write_pos = 0;
        }
        q->ring[q->write_pos] = q->buf[i];
        ++q->write_pos;
    }
    // The high half of the position first: the chip acts on the low one.
    const uint32_t position = static_cast<uint32_t>(q->write_pos) * 2;
    glamo_reg_write(reg_write_high, static_cast<uint16_t>((position >> 16) & 7));
    glamo_reg_write(reg_write_low, static_cast<uint16_t>(position & 0xFFFF));
    ::usleep(1000);
}

// Performs the staged commands as register writes. A command cut short by the end of the staged
// words goes as far as its words do: a single write without its value is dropped, a burst stores
// the values it has. A store to a register outside the window is skipped, and a burst goes on
// with the next register.
void flush_by_registers(glamo_dma* q) {
    const uint16_t* words = q->buf;
    const int32_t count = q->buf_len / 2;
    auto write = [](uint32_t reg, uint16_t value) {
        if (reg < GLAMO_REGISTER_SIZE) {
            glamo_reg_write(reg, value);
        }
    };
    for (int32_t i = 0; i + 1 < count;) {
        const uint16_t first = words[i];
        const uint16_t second = words[i + 1];
        i += 2;
        if (!(first & 0x8000)) {
            write(first, second);
            continue;
        }
        uint16_t reg = first & 0x7FFF;
        for (uint16_t n = 0; n < second && i < count; ++n, ++i) {
            write(reg, words[i]);
            reg = static_cast<uint16_t>(reg + 2);
        }
        if (second & 1) {
            ++i;
        }
    }
}

} // namespace

glamo_dma* glamo_dma_new(int mode) {
    auto* q = static_cast<glamo_dma*>(std::calloc(1, sizeof(glamo_dma)));
    if (!q) {
        return nullptr;
    }
    q->mode = mode;
    q->buf_size = staging_size;
    q->buf = static_cast<uint16_t*>(std::malloc(staging_size));
    q->buf_len = 0;
    if (!q->buf) {
        std::free(q);
        return nullptr;
    }
    if (mode != GLAMO_DMA_MODE_CMDQ) {
        return q;
    }

    q->ring_size = ring_bytes;
    q->read_pos = 0;
    q->ring = reinterpret_cast<volatile uint16_t*>(glamo_fb + ring_offset);
    q->write_pos = 0;
    // Zero the two half-words after the ring; the ring itself is left as it is.
    *reinterpret_cast<volatile uint16_t*>(glamo_fb + ring_offset + ring_bytes) = 0;
    *reinterpret_cast<volatile uint16_t*>(glamo_fb + ring_offset + ring_bytes + 2) = 0;

    glamo_hw_engine_enable(GLAMO_ENGINE_CMDQ);
    glamo_hw_engine_reset(GLAMO_ENGINE_CMDQ);

    glamo_reg_write(reg_ring_low, ring_offset & 0xFFFF);
    glamo_reg_write(reg_ring_high, (ring_offset >> 16) & 0xFFFF);
    glamo_reg_write(reg_1604, 0x0000);
    glamo_reg_write(reg_write_high, 0x0000);
    glamo_reg_write(reg_write_low, 0x0000);
    glamo_reg_write(reg_read_high, 0x0000);
    glamo_reg_write(reg_read_low, 0x0000);
    glamo_reg_write(reg_160c, 0x1580);
    return q;
}

void glamo_dma_flush(glamo_dma* queue) {
    if (queue->buf_len == 0) {
        return;
    }
    if (queue->mode == GLAMO_DMA_MODE_CMDQ) {
        flush_to_ring(queue);
    } else {
        flush_by_registers(queue);
    }
    queue->buf_len = 0;
}

bool glamo_dma_wait(glamo_dma* queue, unsigned kind) {
    if (queue->mode != GLAMO_DMA_MODE_CMDQ) {
        return true;
    }
    if (kind > 2) {
        return false;
    }
    const uint16_t bits = kind == 0 ? 0x0003 : 0x0004;
    const auto deadline = std::chrono::steady_clock::now() + chip_patience;
    for (unsigned reads = 1;; ++reads) {
        if ((glamo_reg_read(reg_status) & bits) == bits) {
            return true;
        }
        // The clock is looked at now and then, so that the register is read back to back.
        if (reads % 1024 == 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

void glamo_dma_destroy(glamo_dma* queue) {
    if (queue->mode == GLAMO_DMA_MODE_CMDQ) {
        glamo_hw_engine_reset(GLAMO_ENGINE_CMDQ);
        glamo_hw_engine_disable(GLAMO_ENGINE_CMDQ);
    }
    std::free(queue->buf);
    std::free(queue);
}

void glamo_dma_dump(const glamo_dma* queue) {
    if (queue->mode != GLAMO_DMA_MODE_CMDQ) {
        return;
    }
    glamo_hw_dump(reg_ring_low, 10);
    std::printf("w 0x%x, r 0x%x\n", static_cast<unsigned>(queue->write_pos * 2),
                static_cast<unsigned>(queue->read_pos * 2));
    for (int i = 0; i < 16; ++i) {
        std::printf("0x%04x%c", queue->ring[i], i < 15 ? ' ' : '\n');
    }
}
