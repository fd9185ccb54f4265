// The board's display: the virtual consoles behind /dev/tty0 and the framebuffer /dev/fb0, both
// answering their ioctl requests as the kernel does, with knobs for the faults.
// Public header of the simulated board, a device model over the base (see board.hpp).
#pragma once

#include "board.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct ConsoleScenario {
    bool control = true;         // /dev/tty0 present
    int active = 1;              // the console visible at the start
    int first_free = 2;          // VT_OPENQRY's answer
    bool free_node = true;       // /dev/tty<first_free> present
    double switch_seconds = 0.1; // from VT_ACTIVATE until the console is the active one
    // Consoles a switch to never completes: the visible console's owner (a display server that
    // controls its console itself) never lets go. VT_ACTIVATE is accepted, VT_WAITACTIVE waits.
    std::set<int> never_active;
    // Requests made to fail: request number -> errno. A request whose number is listed with a
    // console number (request, console) fails only for that argument.
    std::map<unsigned long, int> fail;
    std::map<std::pair<unsigned long, int>, int> fail_with_argument;
};

struct FramebufferScenario {
    bool present = true;
    bool mappable = true; // false: a node that answers the requests but cannot be mapped
    uint32_t xres = 480;
    uint32_t yres = 640;
    uint32_t bits_per_pixel = 16;
    uint32_t line_length = 960;
    uint32_t smem_len = 480 * 640 * 2;
    uint32_t xoffset = 0;
    uint32_t yoffset = 0;
    // RGB565
    uint32_t red_offset = 11, red_length = 5;
    uint32_t green_offset = 5, green_length = 6;
    uint32_t blue_offset = 0, blue_length = 5;
    unsigned long smem_start = 0x08800000; // the video memory's physical start
    uint8_t initial_byte = 0;              // what the memory holds before the run
    std::map<unsigned long, int> fail;     // request number -> errno
};

// What the display saw, for the tests: every request in order ("tty2 VT_ACTIVATE 2"), the
// console visible and its mode now, and each picture the panel showed.
class DisplayLog {
  public:
    std::vector<std::string> requests() const;
    int active() const; // a switch asked for counts as done: the kernel completes it on its own
    int mode(int console) const;             // KD_TEXT (0) or KD_GRAPHICS (1); text when never set
    std::vector<std::string> frames() const; // framebuffer contents, each a new steady picture

  private:
    friend class Display;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    int active_ = 1;
    int switching_to_ = -1;
    std::map<int, int> modes_;
    std::vector<std::string> frames_;
};

// Puts the consoles and the framebuffer on the board.
std::shared_ptr<const DisplayLog> add_display(Board& board, const ConsoleScenario& consoles,
                                              const FramebufferScenario& framebuffer);

// Writes a picture of one framebuffer's contents as a PNG file (16 bits per pixel, the
// scenario's layout).
void write_png(const std::string& path, const std::string& frame, const FramebufferScenario& fb);

} // namespace sim
