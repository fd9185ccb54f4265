#include "glamo/os.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

volatile uint8_t* glamo_mmio = nullptr;
volatile uint8_t* glamo_fb = nullptr;
int32_t glamo_pitch = 0;
io::Fd glamo_fb_fd;
io::Fd glamo_mem_fd;
fb_fix_screeninfo glamo_fix{};
uint32_t glamo_engine_state[4] = {};

namespace {

// The two windows behind glamo_mmio and glamo_fb.
io::Mapping register_window;
io::Mapping video_memory;

// Prints the failure's line, releases what it names, in that order, and ends the process.
template <typename... Held> [[noreturn]] void init_failed(const char* line, Held&... held) {
    std::printf("%s\n", line);
    io::die(1, held...);
}

io::Mapping map_memory(const io::Fd& mem, size_t length, off_t physical) {
    return io::Mapping::map(mem, length, PROT_READ | PROT_WRITE, physical);
}

} // namespace

bool glamo_vram_window_ok(uint64_t start) {
    constexpr uint64_t chip_end = uint64_t{GLAMO_REGISTER_BASE} + GLAMO_CHIP_SIZE;
    return start >= uint64_t{GLAMO_REGISTER_BASE} + GLAMO_REGISTER_SIZE &&
           start <= chip_end - GLAMO_VRAM_SIZE;
}

// Until everything is mapped, what is acquired is held here, in locals: a failure ends the process
// and releases only what its line calls for, and the rest goes with the process.
void glamo_os_init() {
    io::Fd fb(::open("/dev/fb0", O_RDWR | O_SYNC));
    if (!fb.ok()) {
        init_failed("error open fb0");
    }
    if (::ioctl(fb.get(), FBIOGET_FSCREENINFO, &glamo_fix) < 0) {
        init_failed("error FBIOGET_FSCREENINFO", fb);
    }
    glamo_pitch = static_cast<int32_t>(glamo_fix.line_length);
    // Whatever the driver reports, the chip's whole video memory is mapped.
    glamo_fix.smem_len = GLAMO_VRAM_SIZE;

    io::Fd mem(::open("/dev/mem", O_RDWR | O_SYNC));
    if (!mem.ok()) {
        init_failed("error open mem");
    }
    // A window the driver reports in the wrong place is never mapped: the memory check would
    // write over the registers, or over memory that is not the chip's.
    io::Mapping vram;
    if (glamo_vram_window_ok(glamo_fix.smem_start)) {
        vram = map_memory(mem, glamo_fix.smem_len, static_cast<off_t>(glamo_fix.smem_start));
    }
    if (!vram) {
        init_failed("error mmap fb", mem);
    }
    io::Mapping registers = map_memory(mem, GLAMO_REGISTER_SIZE, GLAMO_REGISTER_BASE);
    if (!registers) {
        init_failed("error mmap mmio", vram, mem);
    }

    glamo_fb_fd = std::move(fb);
    glamo_mem_fd = std::move(mem);
    video_memory = std::move(vram);
    register_window = std::move(registers);
    glamo_fb = video_memory.data();
    glamo_mmio = register_window.data();
}

// Process-wide owners are destroyed only as the process ends, and in no order of ours: they are
// released here, one by one, windows first (registers, then video memory), then /dev/fb0, then
// /dev/mem.
void glamo_os_finish() {
    register_window.reset();
    video_memory.reset();
    glamo_fb_fd.reset();
    glamo_mem_fd.reset();
    glamo_mmio = nullptr;
    glamo_fb = nullptr;
}
