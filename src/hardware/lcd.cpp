#include "hardware/lcd.hpp"

#include <base/io.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* console_control = "/dev/tty0";
constexpr const char* framebuffer = "/dev/fb0";

// The kernel switches consoles at once, unless the visible console's owner (a display server
// that controls its console itself) holds on to it; after this long the switch is given up on.
constexpr auto switch_wait = std::chrono::seconds(5);

void console_failed() {
    std::printf("failed to save current console\n");
}

uint32_t pack_component(unsigned intensity, const fb_bitfield& field) {
    // The top `length` bits of the 16-bit intensity, moved to the field's place. Fields longer
    // than 16 bits have no meaning here; they take the whole intensity.
    const unsigned length = std::min<unsigned>(field.length, 16);
    const uint32_t top = (intensity & 0xFFFFu) >> (16 - length);
    return field.offset < 32 ? top << field.offset : 0;
}

// VT_WAITACTIVE with a time limit: the request waits on a thread of its own while the caller
// keeps the time. Returns the request's result with its error number in errno, or -1 with
// ETIMEDOUT when the time ran out. The descriptor must stay open as long as the request waits:
// when the time runs out, `console` is handed to the waiting thread, which closes it once the
// request returns (a console that never becomes active keeps it until the process ends).
int wait_active(io::Fd& console, int number) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        int result = 0;
        int error = 0;
    };
    const auto wait = std::make_shared<Wait>();
    const int fd = console.get();
    try {
        std::thread([wait, fd, number] {
            const int result = ::ioctl(fd, VT_WAITACTIVE, number);
            const int error = errno;
            const std::lock_guard<std::mutex> lock(wait->mutex);
            if (wait->abandoned) {
                ::close(fd);
            }
            wait->finished = true;
            wait->result = result;
            wait->error = error;
            wait->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return -1;
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (!wait->done.wait_for(lock, switch_wait, [&] { return wait->finished; })) {
        wait->abandoned = true;
        (void)console.release(); // the waiting thread closes it
        errno = ETIMEDOUT;
        return -1;
    }
    errno = wait->error;
    return wait->result;
}

} // namespace

bool lcd_switch_console(lcd_console* console) {
    int free_console = 0;
    {
        io::Fd control(::open(console_control, O_WRONLY));
        if (!control.ok()) {
            std::perror("Failed to open /dev/tty0");
            console_failed();
            return false;
        }
        if (::ioctl(control.get(), VT_OPENQRY, &free_console) < 0) {
            std::perror("ioctl VT_OPENQRY");
            control.reset();
            console_failed();
            return false;
        }
    }

    char path[128];
    std::snprintf(path, sizeof path, "/dev/tty%d", free_console);
    io::Fd taken(::open(path, O_RDWR | O_NONBLOCK));
    if (!taken.ok()) {
        std::fprintf(stderr, "Failed to open %s: %s\n", path, std::strerror(errno));
        console_failed();
        return false;
    }

    // Each request in turn; on a failure the console is left as it is and only closed.
    vt_stat state{};
    const char* failed = nullptr;
    if (::ioctl(taken.get(), VT_GETSTATE, &state) < 0) {
        failed = "ioctl VT_GETSTATE";
    } else if (::ioctl(taken.get(), VT_ACTIVATE, free_console) < 0) {
        failed = "ioctl VT_ACTIVATE";
    } else if (wait_active(taken, free_console) < 0) {
        failed = "ioctl VT_WAITACTIVE";
    } else if (::ioctl(taken.get(), KDSETMODE, KD_GRAPHICS) < 0) {
        failed = "ioctl KDSETMODE";
    }
    if (failed) {
        std::perror(failed);
        taken.reset();
        console_failed();
        return false;
    }

    console->fd = std::move(taken);
    console->saved_vt = state.v_active;
    return true;
}

void lcd_restore_console(lcd_console* console) {
    io::Fd& taken = console->fd;
    (void)::ioctl(taken.get(), KDSETMODE, KD_TEXT);
    if (::ioctl(taken.get(), VT_ACTIVATE, console->saved_vt) == 0 &&
        wait_active(taken, console->saved_vt) < 0 && errno == ETIMEDOUT) {
        // A failed wait goes unmentioned, as the way back reports nothing; one that never ends
        // leaves the screen on the test's console, which the operator is told.
        std::perror("ioctl VT_WAITACTIVE");
    }
    taken.reset();
}

uint32_t lcd_pack_color(const lcd_screen* screen, unsigned red, unsigned green, unsigned blue) {
    return pack_component(red, screen->var.red) | pack_component(green, screen->var.green) |
           pack_component(blue, screen->var.blue);
}

void lcd_fill_screen(const lcd_screen* screen, uint32_t pixel) {
    if (screen->bytes_per_pixel != 2) {
        return;
    }
    // A driver whose figures do not fit its own memory gets the part that does: whole lines
    // within the mapping, and pixels within a line.
    const size_t mapped = screen->fix.smem_len;
    const size_t line = screen->line_length > 0 ? static_cast<size_t>(screen->line_length) : 0;
    const int rows =
        line == 0 ? 0
                  : static_cast<int>(std::min<size_t>(std::max(screen->yres, 0), mapped / line));
    const int columns = static_cast<int>(std::min<size_t>(std::max(screen->xres, 0), line / 2));
    const uint16_t value = static_cast<uint16_t>(pixel);
    for (int row = 0; row < rows; ++row) {
        uint8_t* start = screen->map + static_cast<size_t>(row) * line;
        for (int column = 0; column < columns; ++column) {
            std::memcpy(start + static_cast<size_t>(column) * 2, &value, sizeof value);
        }
    }
}

namespace {

// Maps the framebuffer into a new screen record and shows the three colours on it. False when
// the screen could not be made ready, after reporting the failed step on standard error (a
// failed allocation reports nothing). Either way the screen is given back before it returns.
bool show_colours() {
    std::unique_ptr<lcd_screen> screen(new (std::nothrow) lcd_screen{});
    if (!screen) {
        return false;
    }
    screen->fd = io::Fd(::open(framebuffer, O_RDWR));
    if (!screen->fd.ok()) {
        std::perror("failed to open fb");
        return false;
    }
    const char* failed = nullptr;
    if (::ioctl(screen->fd.get(), FBIOGET_FSCREENINFO, &screen->fix) < 0) {
        failed = "failed to FBIOGET_FSCREENINFO";
    } else if (::ioctl(screen->fd.get(), FBIOGET_VSCREENINFO, &screen->var) < 0) {
        failed = "failed to FBIOGET_VSCREENINFO";
    } else {
        screen->mapping = io::Mapping::map(screen->fd, screen->fix.smem_len, PROT_WRITE);
        if (!screen->mapping) {
            failed = "failed to mmap dev";
        }
    }
    if (failed) {
        std::perror(failed);
        return false;
    }
    screen->map = screen->mapping.data();
    screen->xres = static_cast<int>(screen->var.xres);
    screen->yres = static_cast<int>(screen->var.yres);
    screen->line_length = static_cast<int>(screen->fix.line_length);
    screen->bytes_per_pixel = static_cast<int>(screen->var.bits_per_pixel >> 3);

    struct Colour {
        const char* line;
        unsigned red, green, blue;
    };
    constexpr Colour colours[] = {{"[LCD] show red", 0xFFFF, 0, 0},
                                  {"[LCD] show green", 0, 0xFFFF, 0},
                                  {"[LCD] show blue", 0, 0, 0xFFFF}};
    for (const Colour& colour : colours) {
        std::printf("%s\n", colour.line);
        lcd_fill_screen(screen.get(),
                        lcd_pack_color(screen.get(), colour.red, colour.green, colour.blue));
        io::pause_seconds(2);
    }
    return true;
}

} // namespace

void lcd_test() {
    lcd_console console{};
    if (!lcd_switch_console(&console)) {
        return;
    }
    // Whatever happened to the screen, it is given back first, then the console.
    if (!show_colours()) {
        std::printf("failed to open fb\n");
    }
    lcd_restore_console(&console);
}
