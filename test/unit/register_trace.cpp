/*
 * Splits an access to the closed window into two signals. on_fault opens the window and sets the
 * trap flag, the interrupted instruction runs again and succeeds, then on_step closes the window
 * behind it. The handlers receive no object, so they work on globals that the constructor fills;
 * only one RegisterTrace can be live at a time.
 */
#include "register_trace.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>

namespace {

uint8_t* traced_window = nullptr;
size_t traced_size = 0;
std::vector<RegisterAccess>* accesses = nullptr;
uintptr_t pending_address = 0;
bool pending_write = false;

constexpr greg_t trap_flag = 0x100;
constexpr greg_t page_fault_write = 0x2;

uint16_t load(uintptr_t address) {
    uint16_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

void on_fault(int, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const auto base = reinterpret_cast<uintptr_t>(traced_window);
    if (address < base || address >= base + traced_size) {
        // Returning reruns the instruction, which now faults under the default action and ends the
        // process.
        std::signal(SIGSEGV, SIG_DFL); // a real crash
        return;
    }
    auto* uc = static_cast<ucontext_t*>(context);
    ::mprotect(traced_window, traced_size, PROT_READ | PROT_WRITE);
    pending_address = address;
    pending_write = (uc->uc_mcontext.gregs[REG_ERR] & page_fault_write) != 0;
    // A read is logged before its instruction runs; a written value is in memory only after the
    // step, so on_step logs it.
    if (!pending_write) {
        accesses->push_back({'r', static_cast<uint32_t>(address - base), load(address)});
    }
    // The saved flags take effect on return from the handler: the processor then traps after one
    // instruction.
    uc->uc_mcontext.gregs[REG_EFL] |= trap_flag;
}

void on_step(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (pending_write) {
        const auto base = reinterpret_cast<uintptr_t>(traced_window);
        accesses->push_back(
            {'w', static_cast<uint32_t>(pending_address - base), load(pending_address)});
    }
    pending_address = 0;
    ::mprotect(traced_window, traced_size, PROT_NONE);
    // Left set, the flag would trap after each later instruction too.
    uc->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
}

} // namespace

std::string describe(const std::vector<RegisterAccess>& list) {
    std::string text;
    for (const RegisterAccess& a : list) {
        char line[40];
        // An 'r' at offset 0x10 with value 0xAB becomes "r 0x0010 0x00ab".
        std::snprintf(line, sizeof line, "%c 0x%04x 0x%04x\n", a.kind, a.offset, a.value);
        text += line;
    }
    return text;
}

RegisterTrace::RegisterTrace(size_t size) : size_(size) {
    window_ =
        static_cast<uint8_t*>(::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    traced_window = window_;
    traced_size = size;
    accesses = new std::vector<RegisterAccess>;
    // Room for 65536 entries, so that push_back inside a handler allocates nothing until they are
    // used up.
    accesses->reserve(1 << 16);
    struct sigaction fault {};
    fault.sa_sigaction = on_fault;
    fault.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSEGV, &fault, nullptr);
    struct sigaction step {};
    step.sa_sigaction = on_step;
    step.sa_flags = SA_SIGINFO;
    ::sigaction(SIGTRAP, &step, nullptr);
}

RegisterTrace::~RegisterTrace() {
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGTRAP, SIG_DFL);
    ::munmap(window_, size_);
    delete accesses;
    accesses = nullptr;
    traced_window = nullptr;
}

void RegisterTrace::protect(bool on) const {
    ::mprotect(window_, size_, on ? PROT_NONE : PROT_READ | PROT_WRITE);
}

void RegisterTrace::preset(uint32_t offset, uint16_t value) {
    // Opened first, or this store would itself fault and be logged.
    protect(false);
    std::memcpy(window_ + offset, &value, sizeof value);
    protect(true);
}

uint16_t RegisterTrace::value(uint32_t offset) const {
    protect(false);
    uint16_t v = 0;
    std::memcpy(&v, window_ + offset, sizeof v);
    protect(true);
    return v;
}

std::vector<RegisterAccess> RegisterTrace::take() {
    // Copied, not moved, so that the reserved storage stays with the handlers.
    std::vector<RegisterAccess> taken = *accesses;
    accesses->clear();
    return taken;
}

// Reads since the last call are lost too, because take() empties the whole log.
std::vector<std::pair<uint32_t, uint16_t>> RegisterTrace::take_writes() {
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    for (const RegisterAccess& a : take()) {
        if (a.kind == 'w') {
            writes.emplace_back(a.offset, a.value);
        }
    }
    return writes;
}
