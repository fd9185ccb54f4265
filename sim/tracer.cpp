/*
 * Runs a tool under ptrace so that chosen system calls fail and stores into chosen bytes of a
 * mapped file are noticed. The Board methods fill a TracePlan; reset clears its results, Tracer
 * records new ones during the run and unmet lists what did not happen. After start, each wait
 * status goes to on_stop, which handles it and resumes the tool. A watch is armed when a
 * successful mmap returns: its page is made read-only by an mprotect injected at a `syscall`
 * instruction of the tool, and stores there then fault. On machines other than x86-64, start
 * throws.
 */
#include "tracer.hpp"

#include "files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

void Board::fail_syscall(SyscallMatch matches, int error, std::string name) {
    if (name.empty()) {
        name = "system-call fault " + std::to_string(plan_->faults.size() + 1) + " (" +
               std::strerror(error) + ")";
    }
    plan_->faults.push_back({std::move(name), std::move(matches), error});
}

void Board::watch_writes(std::string board_path, uint64_t file_offset, int length,
                         std::function<void()> on_write, std::string name, bool must_fire) {
    if (length != 1 && length != 2 && length != 4 && length != 8) {
        throw std::invalid_argument("a write watch covers 1, 2, 4 or 8 bytes");
    }
    // Together with the allowed lengths this keeps the bytes inside one 8-byte word, which
    // peek_watched reads at once, and inside one page. Offset 6 with length 4 would cross at 8 and
    // is refused.
    if (file_offset % static_cast<uint64_t>(length) != 0) {
        throw std::invalid_argument("a write watch's bytes must be aligned");
    }
    if (name.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, " at 0x%llx",
                      static_cast<unsigned long long>(file_offset));
        name = "write watch on " + board_path + text;
    }
    // The tool's memory map shows resolved paths, so links are followed here; canonical throws if
    // the file does not exist yet.
    plan_->watches.push_back({std::move(name),
                              std::filesystem::canonical(host_path(board_path)).string(),
                              file_offset, length, std::move(on_write), must_fire});
}

void TracePlan::reset() {
    for (SyscallFault& fault : faults) {
        fault.matched = false;
    }
    for (WriteWatch& watch : watches) {
        watch.armed = watch.fired = false;
        watch.address = 0;
    }
}

std::string TracePlan::unmet() const {
    std::string text;
    auto add = [&text](const std::string& sentence) {
        text += (text.empty() ? "" : "\n") + sentence;
    };
    for (const SyscallFault& fault : faults) {
        if (!fault.matched) {
            add("\"" + fault.name + "\" never matched a system call of the tool");
        }
    }
    for (const WriteWatch& watch : watches) {
        // A watch that was never armed is reported even when must_fire is false; that flag only
        // excuses a missing store.
        if (!watch.armed) {
            add("\"" + watch.name + "\" was never armed: the tool never mapped its bytes");
        } else if (watch.must_fire && !watch.fired) {
            add("\"" + watch.name + "\" was armed but the tool never stored into its bytes");
        }
    }
    return text;
}

namespace {

// The tool ended while the tracer waited for it.
struct ToolEnded {
    int status;
};

constexpr unsigned long page_size = 4096;

unsigned long page_of(unsigned long address) {
    return address & ~(page_size - 1);
}

} // namespace

Tracer::Tracer(pid_t pid, TracePlan& plan) : pid_(pid), plan_(plan) {}

long Tracer::request(int what, unsigned long address, unsigned long data, const char* name) {
    // A peek returns the word itself, which may be all ones, so -1 counts as failure only if errno
    // was set.
    errno = 0;
    const long result = ::ptrace(static_cast<__ptrace_request>(what), pid_, address, data);
    if (result == -1 && errno != 0) {
        throw std::runtime_error(std::string("ptrace(") + name +
                                 ") on the tool failed: " + std::strerror(errno));
    }
    return result;
}

int Tracer::wait_stop() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("wait for the traced tool");
        }
    }
    // The tool can die in the middle of a tracer sequence; throwing unwinds it to on_stop, which
    // returns this status.
    if (!WIFSTOPPED(status)) {
        throw ToolEnded{status};
    }
    return status;
}

void Tracer::resume(int signal) {
    // Signals that came during a sequence of the tracer's are sent again, to be delivered in
    // their own stops; a signal given to a system-call stop would be lost.
    for (const int pending : pending_signals_) {
        ::kill(pid_, pending);
    }
    pending_signals_.clear();
    // Steps from call to call while a fault may still match or a watch wait for its mapping;
    // runs freely after that.
    bool stepping = call_ >= 0;
    // A call in progress keeps the stepping on as well: when the last fault matches at a call's
    // entry, the exit stop is still needed to put the error in.
    for (const SyscallFault& fault : plan_.faults) {
        stepping = stepping || !fault.matched;
    }
    for (const WriteWatch& watch : plan_.watches) {
        stepping = stepping || !watch.armed;
    }
    if (!stepping) {
        call_ = -1;
    }
    request(stepping ? PTRACE_SYSCALL : PTRACE_CONT, 0, static_cast<unsigned long>(signal),
            stepping ? "PTRACE_SYSCALL" : "PTRACE_CONT");
}

#if defined(__x86_64__)

void Tracer::start() {
    // TRACESYSGOOD adds 0x80 to the signal of system-call stops, which is how on_stop tells them
    // from other traps. EXITKILL ends the tool if the tracer dies.
    request(PTRACE_SETOPTIONS, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL,
            "PTRACE_SETOPTIONS");
    resume(0);
}

std::optional<int> Tracer::on_stop(int status) {
    try {
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            on_syscall();
            resume(0);
        } else if (status >> 16 == PTRACE_EVENT_EXEC) {
            on_exec();
            resume(0);
        } else if (signal == SIGSEGV) {
            resume(on_fault() ? 0 : SIGSEGV);
        } else {
            resume(signal);
        }
    } catch (const ToolEnded& ended) {
        return ended.status;
    }
    return std::nullopt;
}

void Tracer::on_syscall() {
    __ptrace_syscall_info info{};
    request(PTRACE_GET_SYSCALL_INFO, sizeof info, reinterpret_cast<unsigned long>(&info),
            "PTRACE_GET_SYSCALL_INFO");
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        call_ = static_cast<long>(info.entry.nr);
        unsigned long args[6];
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), args);
        for (SyscallFault& fault : plan_.faults) {
            // Each fault fails one call and the first match ends the search, so two equal faults
            // fail two successive matching calls.
            if (!fault.matched && fault.matches(pid_, call_, args)) {
                fault.matched = true;
                // Kept for the exit stop, because the kernel leaves -ENOSYS in rax for the skipped
                // call and the error must replace it.
                failing_ = fault.error;
                user_regs_struct regs{};
                request(PTRACE_GETREGS, 0, reinterpret_cast<unsigned long>(&regs),
                        "PTRACE_GETREGS");
                regs.orig_rax = static_cast<unsigned long>(-1); // the call is not made
                request(PTRACE_SETREGS, 0, reinterpret_cast<unsigned long>(&regs),
                        "PTRACE_SETREGS");
                return;
            }
        }
        return;
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT) {
        return;
    }
    const long call = call_;
    call_ = -1;
    if (syscall_instruction_ == 0) {
        // The two bytes before the return address are the call's `syscall` instruction (0F 05).
        const unsigned long at = info.instruction_pointer - 2;
        // Read as a little-endian word, bytes 0F 05 appear as 0x050F in the low 16 bits. Anything
        // else is passed over and the next exit is tried.
        const long word = request(PTRACE_PEEKTEXT, at, 0, "PTRACE_PEEKTEXT");
        if ((word & 0xFFFF) == 0x050F) {
            syscall_instruction_ = at;
        }
    }
    if (failing_ != 0) {
        user_regs_struct regs{};
        request(PTRACE_GETREGS, 0, reinterpret_cast<unsigned long>(&regs), "PTRACE_GETREGS");
        regs.rax = static_cast<unsigned long>(-static_cast<long>(failing_));
        request(PTRACE_SETREGS, 0, reinterpret_cast<unsigned long>(&regs), "PTRACE_SETREGS");
        failing_ = 0;
    } else if (call == SYS_mmap && !info.exit.is_error) {
        // Done before the caller gets the mapping's address, so its first store is already caught.
        arm_watches();
    }
}

// A new program: nothing of the old one's memory is left.
void Tracer::on_exec() {
    protected_.clear();
    syscall_instruction_ = 0;
    for (WriteWatch& watch : plan_.watches) {
        watch.armed = false;
    }
}

// Makes the page of each watch whose bytes the tool now has mapped read-only.
void Tracer::arm_watches() {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0, offset = 0;
        char perms[8] = {};
        int path_at = 0;
        // Skipped fields do not count, so a full line gives 4. %n marks where the path starts, and
        // the rest of the line is taken whole, spaces included.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset,
                        &path_at) < 4 ||
            path_at == 0) {
            continue;
        }
        const std::string path = line.substr(static_cast<size_t>(path_at));
        for (WriteWatch& w : plan_.watches) {
            if (w.armed || path != w.file || w.file_offset < offset ||
                w.file_offset + static_cast<uint64_t>(w.length) > offset + (end - start)) {
                continue;
            }
            // With file offset 0x2000 mapped at 0x7000, a watch at offset 0x3010 lies at 0x8010.
            w.address = start + (w.file_offset - offset);
            const unsigned long page = page_of(w.address);
            if (protected_.count(page) == 0) {
                const int had = (perms[0] == 'r' ? PROT_READ : 0) |
                                (perms[1] == 'w' ? PROT_WRITE : 0) |
                                (perms[2] == 'x' ? PROT_EXEC : 0);
                set_protection(page, had & ~PROT_WRITE, "arm \"" + w.name + "\"");
                protected_[page] = had;
            }
            w.armed = true;
        }
    }
}

// A store into a read-only page: let it through and see whether it reached a watched byte.
// False when the fault is none of the tracer's.
bool Tracer::on_fault() {
    siginfo_t info{};
    request(PTRACE_GETSIGINFO, 0, reinterpret_cast<unsigned long>(&info), "PTRACE_GETSIGINFO");
    const unsigned long address = reinterpret_cast<unsigned long>(info.si_addr);
    if (info.si_code != SEGV_ACCERR || !protected_page(address)) {
        return false;
    }
    std::vector<uint64_t> before;
    // Values from before the store, one entry per watch so the indexes agree; a watch that is
    // unarmed or on another page gets an unused 0.
    for (const WriteWatch& w : plan_.watches) {
        before.push_back(w.armed && page_of(w.address) == page_of(address) ? peek_watched(w) : 0);
    }
    std::vector<unsigned long> lifted = {page_of(address)};
    set_protection(lifted[0], protected_[lifted[0]], "let a store through");
    step_store(lifted);
    // A store that begins inside the watched bytes, or that changes one of them, reached them.
    for (size_t i = 0; i < plan_.watches.size(); ++i) {
        WriteWatch& w = plan_.watches[i];
        if (!w.armed || page_of(w.address) != page_of(address)) {
            continue;
        }
        // Both tests are needed. An 8-byte store at 0x8008 starts outside a 4-byte watch at 0x800C
        // but can change it, while a store of the same value is noticed only by its address.
        const bool inside = address >= w.address && address < w.address + w.length;
        if (inside || peek_watched(w) != before[i]) {
            w.fired = true;
            w.on_write();
        }
    }
    // step_store may have added a second page, and each must be read-only again before the tool
    // goes on, or later stores would pass unseen.
    for (const unsigned long page : lifted) {
        set_protection(page, protected_[page] & ~PROT_WRITE, "protect again");
    }
    return true;
}

// Runs the faulting store alone; a store that reaches into a second read-only page opens that
// one too. A signal the store raises of its own is delivered afterwards.
void Tracer::step_store(std::vector<unsigned long>& lifted) {
    for (;;) {
        // An 8-byte store at 0x8FFC covers two pages: with 0x8000 open it can fault again in
        // 0x9000, and once both are open it completes with SIGTRAP.
        request(PTRACE_SINGLESTEP, 0, 0, "PTRACE_SINGLESTEP");
        const int status = wait_stop();
        const int signal = WSTOPSIG(status);
        if (signal == SIGTRAP) {
            return;
        }
        if (signal == SIGSEGV || signal == SIGBUS) {
            siginfo_t info{};
            request(PTRACE_GETSIGINFO, 0, reinterpret_cast<unsigned long>(&info),
                    "PTRACE_GETSIGINFO");
            const auto page = protected_page(reinterpret_cast<unsigned long>(info.si_addr));
            // A page already opened that faults again was not writable to the tool either;
            // stepping on would loop forever.
            if (signal == SIGBUS || !page ||
                std::find(lifted.begin(), lifted.end(), *page) != lifted.end()) {
                pending_signals_.push_back(signal); // a crash of the tool's own
                return;
            }
            set_protection(*page, protected_[*page], "let a store through");
            lifted.push_back(*page);
            continue;
        }
        // The store has not run yet, so it is stepped again and the signal waits for resume.
        pending_signals_.push_back(signal);
    }
}

// Makes the tool itself call mprotect at the instruction of one of its own system calls, then
// puts it back where it was.
void Tracer::set_protection(unsigned long page, int protection, const std::string& why) {
    const long result =
        inject(SYS_mprotect, page, page_size, static_cast<unsigned long>(protection));
    if (result != 0) {
        throw std::runtime_error("could not " + why + ": mprotect inside the tool failed: " +
                                 std::strerror(static_cast<int>(-result)));
    }
}

long Tracer::inject(long number, unsigned long a, unsigned long b, unsigned long c) {
    if (syscall_instruction_ == 0) {
        throw std::runtime_error("no system-call instruction of the tool's found to borrow");
    }
    user_regs_struct saved{};
    request(PTRACE_GETREGS, 0, reinterpret_cast<unsigned long>(&saved), "PTRACE_GETREGS");
    user_regs_struct regs = saved;
    regs.rip = syscall_instruction_;
    regs.rax = static_cast<unsigned long>(number);
    // Marks the tool as outside any system call, so the kernel does not try to restart an
    // interrupted one with these registers.
    regs.orig_rax = static_cast<unsigned long>(-1);
    regs.rdi = a;
    regs.rsi = b;
    regs.rdx = c;
    request(PTRACE_SETREGS, 0, reinterpret_cast<unsigned long>(&regs), "PTRACE_SETREGS");
    // One step runs the whole call.
    for (;;) {
        request(PTRACE_SINGLESTEP, 0, 0, "PTRACE_SINGLESTEP");
        const int signal = WSTOPSIG(wait_stop());
        if (signal == SIGTRAP) {
            break;
        }
        pending_signals_.push_back(signal);
    }
    request(PTRACE_GETREGS, 0, reinterpret_cast<unsigned long>(&regs), "PTRACE_GETREGS");
    // `syscall` is two bytes long, so a completed step ends exactly there.
    if (regs.rip != syscall_instruction_ + 2) {
        throw std::runtime_error("the tool did not make the call the tracer gave it");
    }
    // Everything is put back, including rax, so an mmap whose exit triggered the call still
    // returns its address; the injected result comes from the copy read before.
    request(PTRACE_SETREGS, 0, reinterpret_cast<unsigned long>(&saved), "PTRACE_SETREGS");
    return static_cast<long>(regs.rax);
}

std::optional<unsigned long> Tracer::protected_page(unsigned long address) const {
    const unsigned long page = page_of(address);
    if (protected_.count(page) == 0) {
        return std::nullopt;
    }
    return page;
}

// The watched bytes as the tool has them now.
uint64_t Tracer::peek_watched(const WriteWatch& watch) {
    // For 2 bytes at 0x8014 the word is at 0x8010, the shift is 32 and the mask 0xFFFF. Length 8
    // has its own mask because shifting by 64 is undefined.
    const unsigned long word_at = watch.address & ~7ul;
    const auto word =
        static_cast<uint64_t>(request(PTRACE_PEEKDATA, word_at, 0, "PTRACE_PEEKDATA"));
    const unsigned shift = 8 * static_cast<unsigned>(watch.address - word_at);
    const uint64_t mask = watch.length == 8 ? ~0ull : (1ull << (8 * watch.length)) - 1;
    return word >> shift & mask;
}

#else

// Refuses the run rather than leaving the plan unused: the injection above depends on x86-64
// registers.
void Tracer::start() {
    throw std::runtime_error("system-call faults and write watches need an x86-64 simulator");
}

std::optional<int> Tracer::on_stop(int) {
    return std::nullopt;
}

#endif

} // namespace sim
