#include "glamo/graphics.hpp"

#include "glamo/dma.hpp"
#include "glamo/hw.hpp"
#include "glamo/os.hpp"

#include <cstdio>

namespace {

constexpr uint32_t vram_check_start = 0x100000;
constexpr uint32_t vram_check_end = 0x200000;
constexpr int queue_passes = 100;
constexpr uint32_t reg_write_low = 0x1606;
constexpr unsigned wait_for_idle = 2;

// Stores each byte's pattern and reads it straight back.
bool video_memory_keeps_pattern() {
    for (uint32_t offset = vram_check_start; offset < vram_check_end; ++offset) {
        const uint8_t pattern = static_cast<uint8_t>(offset & 0xFF);
        glamo_fb[offset] = pattern;
        if (glamo_fb[offset] != pattern) {
            return false;
        }
    }
    return true;
}

// 100 commands of four zero half-words, each flushed on its own: the write-position register
// must hold what the flush published, and the chip must show bit 2 of its status afterwards.
bool command_queue_works(glamo_dma* queue) {
    for (int pass = 0; pass < queue_passes; ++pass) {
        if (queue->buf_len + 8 > queue->buf_size) {
            glamo_dma_flush(queue);
        }
        uint16_t* command = queue->buf + queue->buf_len / 2;
        command[0] = command[1] = command[2] = command[3] = 0;
        queue->buf_len += 8;
        glamo_dma_flush(queue);
        if (glamo_reg_read(reg_write_low) != static_cast<uint16_t>(queue->write_pos * 2)) {
            return false;
        }
        if (!glamo_dma_wait(queue, wait_for_idle)) {
            return false;
        }
    }
    return true;
}

} // namespace

void graphics_test() {
    glamo_os_init();

    if (!video_memory_keeps_pattern()) {
        std::printf("[GRAPHICS] VRAM => fail\n");
        glamo_os_finish();
        return;
    }
    std::printf("[GRAPHICS] VRAM => ok\n");

    glamo_dma* queue = glamo_dma_new(GLAMO_DMA_MODE_CMDQ);
    if (!queue) {
        std::printf("[GRAPHICS] CMDQ => fail\n");
        glamo_os_finish();
        return;
    }
    const bool ok = command_queue_works(queue);
    std::printf(ok ? "[GRAPHICS] CMDQ => ok\n" : "[GRAPHICS] CMDQ => fail\n");
    glamo_dma_destroy(queue);
    glamo_os_finish();
}
