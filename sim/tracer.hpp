// The board's faults and watches inside the tool: it runs under ptrace, a system call can be
// made to fail, and stores into part of a mapped file can be caught. Needs nothing but ptrace
// (no hardware debug feature): a watched page is made read-only inside the tool, and each store
// into it faults, is let through under single-step with the page writable, and is seen.
#pragma once

#include "board.hpp"

#include <map>
#include <optional>
#include <sys/types.h>

namespace sim {

struct SyscallFault {
    std::string name;
    Board::SyscallMatch matches;
    int error;
    bool matched = false;
};

struct WriteWatch {
    std::string name;
    std::string file; // the host file behind the board path, as /proc/PID/maps names it
    uint64_t file_offset;
    int length;
    std::function<void()> on_write;
    bool must_fire;
    unsigned long address = 0; // where the tool has the bytes, once armed
    bool armed = false;
    bool fired = false;
};

// What a board deals inside the tool during a run, with what each fault and watch did.
struct TracePlan {
    std::vector<SyscallFault> faults;
    std::vector<WriteWatch> watches;

    bool empty() const {
        return faults.empty() && watches.empty();
    }
    // Before a run: nothing has matched, been armed or fired yet.
    void reset();
    // What the faults and watches failed to do, a sentence each; empty when all did their part.
    std::string unmet() const;
};

class Tracer {
  public:
    // `pid` has stopped right after its exec under PTRACE_TRACEME.
    Tracer(pid_t pid, TracePlan& plan);
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Sets the tracing options and lets the tool go on.
    void start();
    // Deals with a stop of the tool and lets it go on. Returns the tool's final wait status when
    // it ended meanwhile. Throws std::runtime_error when a ptrace request fails or a watch cannot
    // be armed.
    std::optional<int> on_stop(int status);

  private:
    long request(int what, unsigned long address, unsigned long data, const char* name);
    int wait_stop();
    void resume(int signal);
    void on_syscall();
    void on_exec();
    void arm_watches();
    bool on_fault();
    void step_store(std::vector<unsigned long>& lifted);
    long inject(long number, unsigned long a, unsigned long b, unsigned long c);
    void set_protection(unsigned long page, int protection, const std::string& why);
    std::optional<unsigned long> protected_page(unsigned long address) const;
    uint64_t peek_watched(const WriteWatch& watch);

    pid_t pid_;
    TracePlan& plan_;
    long call_ = -1;  // the system call the tool is in, while stepping from call to call
    int failing_ = 0; // the error the current call returns instead of being made
    unsigned long syscall_instruction_ = 0;  // the tool's own, for the calls the tracer injects
    std::map<unsigned long, int> protected_; // read-only page -> the protection it had
    std::vector<int> pending_signals_;       // arrived during a sequence, sent again after it
};

} // namespace sim
