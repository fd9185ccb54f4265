// Records every access that code makes to a memory window, in order, with the value read or
// written: the window is kept inaccessible, each access faults, and the faulting instruction is
// let through one at a time under the processor's single-step flag. x86-64 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RegisterAccess {
    char kind; // 'r' or 'w'
    uint32_t offset;
    uint16_t value;
    bool operator==(const RegisterAccess& o) const {
        return kind == o.kind && offset == o.offset && value == o.value;
    }
};

std::string describe(const std::vector<RegisterAccess>& accesses);

class RegisterTrace {
  public:
    explicit RegisterTrace(size_t size);
    ~RegisterTrace();
    RegisterTrace(const RegisterTrace&) = delete;
    RegisterTrace& operator=(const RegisterTrace&) = delete;

    uint8_t* window() const {
        return window_;
    }
    // Sets a register without it being recorded.
    void preset(uint32_t offset, uint16_t value);
    uint16_t value(uint32_t offset) const;

    // The accesses since the last call, which clears them.
    std::vector<RegisterAccess> take();
    // Only the writes, as (offset, value), since the last call.
    std::vector<std::pair<uint32_t, uint16_t>> take_writes();

  private:
    void protect(bool on) const;
    uint8_t* window_;
    size_t size_;
};
