#include "glamo/os.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

volatile uint8_t* glamo_mmio = nullptr;
volatile uint8_t* glamo_fb = nullptr;
int32_t glamo_pitch = 0;
int glamo_fb_fd = -1;
int glamo_mem_fd = -1;
fb_fix_screeninfo glamo_fix{};
uint32_t glamo_engine_state[4] = {};

namespace {

[[noreturn]] void init_failed(const char* line) {
    std::printf("%s\n", line);
    std::exit(1);
}

void* map_memory(size_t length, off_t physical) {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, glamo_mem_fd, physical);
}

} // namespace

bool glamo_vram_window_ok(uint64_t start) {
    constexpr uint64_t chip_end = uint64_t{GLAMO_REGISTER_BASE} + GLAMO_CHIP_SIZE;
    return start >= uint64_t{GLAMO_REGISTER_BASE} + GLAMO_REGISTER_SIZE &&
           start <= chip_end - GLAMO_VRAM_SIZE;
}

void glamo_os_init() {
    glamo_fb_fd = ::open("/dev/fb0", O_RDWR | O_SYNC);
    if (glamo_fb_fd < 0) {
        init_failed("error open fb0");
    }
    if (::ioctl(glamo_fb_fd, FBIOGET_FSCREENINFO, &glamo_fix) < 0) {
        ::close(glamo_fb_fd);
        init_failed("error FBIOGET_FSCREENINFO");
    }
    glamo_pitch = static_cast<int32_t>(glamo_fix.line_length);
    // Whatever the driver reports, the chip's whole video memory is mapped.
    glamo_fix.smem_len = GLAMO_VRAM_SIZE;

    glamo_mem_fd = ::open("/dev/mem", O_RDWR | O_SYNC);
    if (glamo_mem_fd < 0) {
        init_failed("error open mem");
    }
    // A window the driver reports in the wrong place is never mapped: the memory check would
    // write over the registers, or over memory that is not the chip's.
    void* vram = glamo_vram_window_ok(glamo_fix.smem_start)
                     ? map_memory(glamo_fix.smem_len, static_cast<off_t>(glamo_fix.smem_start))
                     : MAP_FAILED;
    if (vram == MAP_FAILED) {
        ::close(glamo_mem_fd);
        init_failed("error mmap fb");
    }
    glamo_fb = static_cast<volatile uint8_t*>(vram);
    void* registers = map_memory(GLAMO_REGISTER_SIZE, GLAMO_REGISTER_BASE);
    if (registers == MAP_FAILED) {
        ::munmap(vram, glamo_fix.smem_len);
        ::close(glamo_mem_fd);
        init_failed("error mmap mmio");
    }
    glamo_mmio = static_cast<volatile uint8_t*>(registers);
}

void glamo_os_finish() {
    ::munmap(const_cast<uint8_t*>(glamo_mmio), GLAMO_REGISTER_SIZE);
    ::munmap(const_cast<uint8_t*>(glamo_fb), glamo_fix.smem_len);
    ::close(glamo_fb_fd);
    ::close(glamo_mem_fd);
    glamo_mmio = nullptr;
    glamo_fb = nullptr;
    glamo_fb_fd = -1;
    glamo_mem_fd = -1;
}
