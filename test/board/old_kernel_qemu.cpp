// qemu-arm on an old kernel's surface: installs a seccomp filter under which every system call
// that Linux 2.6.24 did not have answers ENOSYS (and the socket type flags it did not know,
// EINVAL, as that kernel answered), proves that the filter holds, and runs qemu-arm with our
// arguments. The guest's calls reach the host kernel as the host's calls of the same name, so the
// filter stands for the board's kernel; the emulator and every process started under it (the
// tool's children, a second qemu-arm) inherit it.
//
// Each call's version is the first release that carried it, from the kernel's own history
// (the system call tables in arch/x86/entry/syscalls/ and the release notes of each version).
// Three calls keep one form that is an older call under a new name, because the emulator and
// the host's C library make the older call through them: pipe2 and accept4 with no flags (pipe,
// accept) and prlimit64 reading the caller's own limits (getrlimit).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* self = "old-kernel-qemu";

#if defined(__x86_64__)
constexpr unsigned host_arch = AUDIT_ARCH_X86_64;

struct NewCall {
    const char* name;
    long number;
    const char* since;
};

#define NEW_CALL(name, since) {#name, SYS_##name, since}
constexpr NewCall new_calls[] = {
    NEW_CALL(timerfd_create, "2.6.25"),  NEW_CALL(timerfd_settime, "2.6.25"),
    NEW_CALL(timerfd_gettime, "2.6.25"), NEW_CALL(signalfd4, "2.6.27"),
    NEW_CALL(eventfd2, "2.6.27"),        NEW_CALL(epoll_create1, "2.6.27"),
    NEW_CALL(dup3, "2.6.27"),            NEW_CALL(pipe2, "2.6.27"),
    NEW_CALL(inotify_init1, "2.6.27"),   NEW_CALL(accept4, "2.6.28"),
    NEW_CALL(preadv, "2.6.30"),          NEW_CALL(pwritev, "2.6.30"),
    NEW_CALL(rt_tgsigqueueinfo, "2.6.31"), NEW_CALL(perf_event_open, "2.6.31"),
    NEW_CALL(recvmmsg, "2.6.33"),        NEW_CALL(prlimit64, "2.6.36"),
    NEW_CALL(fanotify_init, "2.6.37"),   NEW_CALL(fanotify_mark, "2.6.37"),
    NEW_CALL(name_to_handle_at, "2.6.39"), NEW_CALL(open_by_handle_at, "2.6.39"),
    NEW_CALL(clock_adjtime, "2.6.39"),   NEW_CALL(syncfs, "2.6.39"),
    NEW_CALL(sendmmsg, "3.0"),           NEW_CALL(setns, "3.0"),
    NEW_CALL(process_vm_readv, "3.2"),   NEW_CALL(process_vm_writev, "3.2"),
    NEW_CALL(kcmp, "3.5"),               NEW_CALL(finit_module, "3.8"),
    NEW_CALL(sched_setattr, "3.14"),     NEW_CALL(sched_getattr, "3.14"),
    NEW_CALL(renameat2, "3.15"),         NEW_CALL(seccomp, "3.17"),
    NEW_CALL(getrandom, "3.17"),         NEW_CALL(memfd_create, "3.17"),
    NEW_CALL(kexec_file_load, "3.17"),   NEW_CALL(bpf, "3.18"),
    NEW_CALL(execveat, "3.19"),          NEW_CALL(userfaultfd, "4.3"),
    NEW_CALL(membarrier, "4.3"),         NEW_CALL(mlock2, "4.4"),
    NEW_CALL(copy_file_range, "4.5"),    NEW_CALL(preadv2, "4.6"),
    NEW_CALL(pwritev2, "4.6"),           NEW_CALL(pkey_mprotect, "4.9"),
    NEW_CALL(pkey_alloc, "4.9"),         NEW_CALL(pkey_free, "4.9"),
    NEW_CALL(statx, "4.11"),             NEW_CALL(io_pgetevents, "4.18"),
    NEW_CALL(rseq, "4.18"),              NEW_CALL(pidfd_send_signal, "5.1"),
    NEW_CALL(io_uring_setup, "5.1"),     NEW_CALL(io_uring_enter, "5.1"),
    NEW_CALL(io_uring_register, "5.1"),  NEW_CALL(open_tree, "5.2"),
    NEW_CALL(move_mount, "5.2"),         NEW_CALL(fsopen, "5.2"),
    NEW_CALL(fsconfig, "5.2"),           NEW_CALL(fsmount, "5.2"),
    NEW_CALL(fspick, "5.2"),             NEW_CALL(pidfd_open, "5.3"),
    NEW_CALL(clone3, "5.3"),             NEW_CALL(openat2, "5.6"),
    NEW_CALL(pidfd_getfd, "5.6"),        NEW_CALL(faccessat2, "5.8"),
    NEW_CALL(close_range, "5.9"),        NEW_CALL(process_madvise, "5.10"),
    NEW_CALL(epoll_pwait2, "5.11"),      NEW_CALL(mount_setattr, "5.12"),
    NEW_CALL(landlock_create_ruleset, "5.13"), NEW_CALL(landlock_add_rule, "5.13"),
    NEW_CALL(landlock_restrict_self, "5.13"), NEW_CALL(quotactl_fd, "5.14"),
    NEW_CALL(memfd_secret, "5.14"),      NEW_CALL(process_mrelease, "5.15"),
    NEW_CALL(futex_waitv, "5.16"),       NEW_CALL(set_mempolicy_home_node, "5.17"),
};
#undef NEW_CALL

constexpr unsigned new_socket_flags = SOCK_CLOEXEC | SOCK_NONBLOCK; // 2.6.27

constexpr unsigned arg_low(int n) {
    return static_cast<unsigned>(offsetof(seccomp_data, args) + n * sizeof(__u64));
}

sock_filter statement(unsigned short code, unsigned k) {
    return BPF_STMT(code, k);
}
sock_filter jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no) {
    return BPF_JUMP(code, k, yes, no);
}

std::vector<sock_filter> old_kernel_filter() {
    const sock_filter load_number = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    const sock_filter allow = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_filter enosys = statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
    const sock_filter einval = statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL);
    std::vector<sock_filter> f = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, host_arch, 1, 0),
        enosys,
        load_number,
    };
    // A call that is older under one form: allowed when argument `arg` is 0.
    auto allowed_when_zero = [&](long number, int arg) {
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 4));
        f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_low(arg)));
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
        f.push_back(allow);
        f.push_back(enosys);
    };
    allowed_when_zero(SYS_pipe2, 1);
    allowed_when_zero(SYS_accept4, 3);
    // prlimit64(0, resource, NULL, old): getrlimit.
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, 6));
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_low(0)));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3));
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_low(2)));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
    f.push_back(allow);
    f.push_back(enosys);
    for (const long number : {static_cast<long>(SYS_socket), static_cast<long>(SYS_socketpair)}) {
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 4));
        f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_low(1)));
        f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, new_socket_flags, 0, 1));
        f.push_back(einval);
        f.push_back(allow);
    }
    for (const NewCall& call : new_calls) {
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1));
        f.push_back(enosys);
    }
    f.push_back(allow);
    return f;
}

// What the filter must do, tried after it is in place: the name of the first check that failed.
const char* filter_fault() {
    int ends[2];
    unsigned char byte;
    if (::syscall(SYS_getrandom, &byte, 1, 0) != -1 || errno != ENOSYS) {
        return "getrandom did not answer ENOSYS";
    }
    if (::syscall(SYS_pipe2, ends, O_CLOEXEC) != -1 || errno != ENOSYS) {
        return "pipe2 with O_CLOEXEC did not answer ENOSYS";
    }
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 || errno != EINVAL) {
        return "socket with SOCK_CLOEXEC did not answer EINVAL";
    }
    if (::pipe(ends) != 0) {
        return "pipe failed";
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return nullptr;
}
#endif

} // namespace

int main(int argc, char** argv) {
    (void)argc;
#if defined(__x86_64__)
    std::vector<sock_filter> filter = old_kernel_filter();
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "%s: the filter could not be installed: %s\n", self,
                     std::strerror(errno));
        return 125;
    }
    if (const char* fault = filter_fault()) {
        std::fprintf(stderr, "%s: the filter does not hold: %s\n", self, fault);
        return 125;
    }
    argv[0] = const_cast<char*>("qemu-arm");
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "%s: qemu-arm: %s\n", self, std::strerror(errno));
    return 125;
#else
    (void)argv;
    std::fprintf(stderr, "%s: made for x86-64 hosts only\n", self);
    return 125;
#endif
}
