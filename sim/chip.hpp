// The board's Glamo graphics chip behind /dev/mem: its register window and video memory as a
// sparse file that the tool maps, and a model of its command-queue engine.
// Public header of the simulated board, a device model over the base (see board.hpp).
#pragma once

#include "board.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace sim {

struct ChipScenario {
    bool mem = true;                // /dev/mem present
    int vram_mapping_error = 0;     // the video memory's mapping fails with this errno
    int register_mapping_error = 0; // the register window's mapping fails with this errno
    // A byte of video memory (offset in the 8 MiB window) that does not keep what is written.
    std::optional<uint32_t> bad_vram_byte;
    // Whether the tool is expected to store into the bad byte; when not, the run shows only
    // that the byte was watched.
    bool bad_byte_stored = true;
    bool shows_idle = true;           // false: the status register never shows bit 2
    bool write_position_keeps = true; // false: register 0x1606 ignores what is written to it
};

// The chip as the tool left it, and what its command-queue engine saw.
class ChipView {
  public:
    virtual ~ChipView() = default;
    virtual uint16_t reg(uint32_t offset) const = 0;
    virtual uint8_t vram(uint32_t offset) const = 0;
    // Half-words the command-queue engine read from the ring, and how many of them were not 0.
    virtual size_t words_read() const = 0;
    virtual size_t nonzero_words_read() const = 0;
};

// Puts the chip on the board. `vram_start` is the video memory's physical address, as the
// framebuffer reports it (smem_start).
std::shared_ptr<const ChipView> add_chip(Board& board, const ChipScenario& scenario,
                                         unsigned long vram_start);

} // namespace sim
