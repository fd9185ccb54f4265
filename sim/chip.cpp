#include "chip.hpp"

#include "files.hpp"
#include <base/io.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr unsigned long register_base = 0x08000000;
constexpr size_t register_size = 0x2400;
constexpr size_t vram_size = 0x800000;
constexpr uint32_t ring_offset = 0x100000;
constexpr uint32_t ring_slots = 512;

constexpr uint32_t reg_write_low = 0x1606;
constexpr uint32_t reg_write_high = 0x1608;
constexpr uint32_t reg_read_low = 0x160E;
constexpr uint32_t reg_read_high = 0x1610;
constexpr uint32_t reg_status = 0x1612;

// The memory file mapped into the simulator too, so the model sees what the tool stores.
class Chip : public ChipView {
  public:
    Chip(const std::string& file, unsigned long vram_start, const ChipScenario& scenario)
        : scenario_(scenario), fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        const size_t size = std::max(register_base + register_size, vram_start + vram_size);
        if (!fd_.ok() || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
            fail("chip memory " + file);
        }
        registers_ = map(register_base, register_size);
        vram_ = map(vram_start, vram_size);
        set(reg_status, scenario_.shows_idle ? 0x0007 : 0x0003);
    }

    uint16_t reg(uint32_t offset) const override {
        uint16_t v = 0;
        std::memcpy(&v, registers_.data() + offset, 2);
        return v;
    }
    uint8_t vram(uint32_t offset) const override {
        return vram_.data()[offset];
    }
    size_t words_read() const override {
        return words_;
    }
    size_t nonzero_words_read() const override {
        return nonzero_;
    }

    // The command-queue engine: reads the ring up to the published write position, moves its
    // read position there and shows its status.
    void step() {
        const uint32_t write_bytes =
            static_cast<uint32_t>(reg(reg_write_high) & 7) << 16 | reg(reg_write_low);
        const uint32_t target = write_bytes / 2 % ring_slots;
        while (read_slot_ != target) {
            uint16_t word = 0;
            std::memcpy(&word, vram_.data() + ring_offset + read_slot_ * 2, 2);
            ++words_;
            nonzero_ += word != 0;
            read_slot_ = (read_slot_ + 1) % ring_slots;
        }
        set(reg_read_low, static_cast<uint16_t>(write_bytes & 0xFFFF));
        set(reg_read_high, static_cast<uint16_t>(write_bytes >> 16 & 7));
        set(reg_status, scenario_.shows_idle ? 0x0007 : 0x0003);
    }

    // A store into memory that does not keep it: the byte reads back otherwise.
    void spoil_byte(uint64_t file_offset) const {
        uint8_t byte = 0;
        if (::pread(fd_.get(), &byte, 1, static_cast<off_t>(file_offset)) == 1) {
            byte = static_cast<uint8_t>(~byte);
            (void)::pwrite(fd_.get(), &byte, 1, static_cast<off_t>(file_offset));
        }
    }
    // A register that ignores stores: back to what it held.
    void restore_register(uint32_t offset, uint16_t value) const {
        (void)::pwrite(fd_.get(), &value, 2, static_cast<off_t>(register_base + offset));
    }

  private:
    io::Mapping map(unsigned long offset, size_t length) const {
        io::Mapping mapping = io::Mapping::map(fd_, length, PROT_READ | PROT_WRITE,
                                               static_cast<off_t>(offset));
        if (!mapping) {
            fail("chip mapping");
        }
        return mapping;
    }
    void set(uint32_t offset, uint16_t value) {
        std::memcpy(registers_.data() + offset, &value, 2);
    }

    ChipScenario scenario_;
    io::Fd fd_;
    io::Mapping registers_;
    io::Mapping vram_;
    uint32_t read_slot_ = 0;
    size_t words_ = 0;
    size_t nonzero_ = 0;
};

} // namespace

std::shared_ptr<const ChipView> add_chip(Board& board, const ChipScenario& scenario,
                                         unsigned long vram_start) {
    if (!scenario.mem) {
        return nullptr; // /dev/mem stays blocked
    }
    board.add_device(
        "P: /devices/virtual/mem/mem\nN: mem=00\nE: DEVNAME=/dev/mem\nE: MAJOR=1\nE: MINOR=1\n"
        "E: SUBSYSTEM=mem\nA: dev=1:1\n");
    const std::string file = board.host_path("/dev/mem");
    auto chip = std::make_shared<Chip>(file, vram_start, scenario);
    board.add_model([chip](double, int) { chip->step(); });

    // A mapping of /dev/mem at a given offset, for the faults.
    const std::string mem_file = std::filesystem::canonical(file).string();
    auto mapping_of = [mem_file](unsigned long offset) {
        return [mem_file, offset](int pid, long number, const unsigned long(&args)[6]) {
            if (number != SYS_mmap || args[5] != offset) {
                return false;
            }
            char target[4096] = {};
            const std::string fd_link =
                "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(args[4]);
            return ::readlink(fd_link.c_str(), target, sizeof target - 1) > 0 && mem_file == target;
        };
    };
    if (scenario.vram_mapping_error) {
        board.fail_syscall(mapping_of(vram_start), scenario.vram_mapping_error,
                           "mapping of the video memory fails");
    }
    if (scenario.register_mapping_error) {
        board.fail_syscall(mapping_of(register_base), scenario.register_mapping_error,
                           "mapping of the register window fails");
    }
    if (scenario.bad_vram_byte) {
        const uint64_t at = vram_start + *scenario.bad_vram_byte;
        char name[48];
        std::snprintf(name, sizeof name, "video memory byte 0x%X keeps no store",
                      *scenario.bad_vram_byte);
        board.watch_writes(
            "/dev/mem", at, 1, [chip, at] { chip->spoil_byte(at); }, name,
            scenario.bad_byte_stored);
    }
    if (!scenario.write_position_keeps) {
        board.watch_writes(
            "/dev/mem", register_base + reg_write_low, 2,
            [chip] { chip->restore_register(reg_write_low, 0); }, "register 0x1606 keeps no store");
    }
    return chip;
}

} // namespace sim
