#include "supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef SYS_close_range
#define SYS_close_range 436 // the same number on every architecture
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace supervisor {

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int poll_timeout(double when) {
    const double wait = when - now();
    if (wait > 3600) {
        return 3600 * 1000;
    }
    return wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
}

double time_of(std::string_view out, const Arrivals& arrivals, std::string_view text, size_t nth) {
    size_t at = 0;
    for (size_t i = 0;; ++i, ++at) {
        at = out.find(text, at);
        if (at == std::string_view::npos) {
            return -1;
        }
        if (i == nth) {
            break;
        }
    }
    const size_t end = at + text.size();
    for (const auto& [offset, when] : arrivals) {
        if (offset >= end) {
            return when;
        }
    }
    return -1;
}

// --- Capture -------------------------------------------------------------------------------

namespace {

// Pieces that arrive within a millisecond of the last share its entry, so that a flood of small
// writes costs few entries (only where output is bounded; an unbounded capture keeps each).
constexpr double coalesce_window = 0.001;

template <typename Offset>
void add_arrival(std::vector<std::pair<Offset, double>>& arrivals, Offset end, double time,
                 bool coalesce) {
    if (coalesce && !arrivals.empty() && time - arrivals.back().second < coalesce_window) {
        arrivals.back().first = end;
        return;
    }
    arrivals.emplace_back(end, time);
}

// Hands the lines of `text` to `each`, each with the time of the arrival that completed it. The
// last line has no newline; `last_cut` marks it as running on into bytes not here, `first_cut`
// the first as the end of a line that began before.
void split(Stream stream, std::string_view text, const Arrivals& arrivals, size_t bound,
           bool first_cut, bool last_cut, const std::function<void(const Line&)>& each) {
    size_t at = 0;
    size_t arrival = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        const size_t complete = nl == std::string_view::npos ? text.size() : nl + 1;
        while (arrival + 1 < arrivals.size() && arrivals[arrival].first < complete) {
            ++arrival;
        }
        Line line;
        line.stream = stream;
        line.time = arrivals.empty() ? 0 : arrivals[arrival].second;
        line.text = text.substr(at, std::min(end - at, bound));
        line.cut = end - at > bound || (nl == std::string_view::npos && last_cut) ||
                   (at == 0 && first_cut);
        each(line);
        at = complete;
    }
}

} // namespace

Capture::Capture(Stream stream, const Bounds& bounds)
    : stream_(stream), head_limit_(bounds.head), tail_limit_(bounds.tail),
      coalesce_(bounds.head != unbounded) {}

void Capture::add(std::string_view bytes, double time) {
    total_ += bytes.size();
    if (tail_start_ == head_.size() && head_.size() < head_limit_) {
        const size_t take = std::min(bytes.size(), head_limit_ - head_.size());
        head_.append(bytes.substr(0, take));
        add_arrival(head_arrivals_, head_.size(), time, coalesce_);
        tail_start_ = head_.size();
        bytes.remove_prefix(take);
    }
    if (bytes.empty()) {
        return;
    }
    tail_.append(bytes);
    add_arrival(tail_arrivals_, total_, time, coalesce_);
    // Kept up to twice its bound, so that dropping its front costs little per byte.
    if (tail_.size() > 2 * tail_limit_ + 4096) {
        trim_tail();
    }
}

void Capture::trim_tail() {
    if (tail_.size() <= tail_limit_) {
        return;
    }
    const size_t drop = tail_.size() - tail_limit_;
    left_out_lines_ += static_cast<uint64_t>(
        std::count(tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(drop), '\n'));
    tail_at_line_start_ = tail_[drop - 1] == '\n';
    tail_.erase(0, drop);
    tail_start_ += drop;
    auto first = std::find_if(tail_arrivals_.begin(), tail_arrivals_.end(),
                              [this](const auto& a) { return a.first > tail_start_; });
    tail_arrivals_.erase(tail_arrivals_.begin(), first);
}

uint64_t Capture::left_out_bytes() const {
    const uint64_t over = tail_.size() > tail_limit_ ? tail_.size() - tail_limit_ : 0;
    return tail_start_ + over - head_.size();
}

uint64_t Capture::left_out_lines() const {
    const size_t over = tail_.size() > tail_limit_ ? tail_.size() - tail_limit_ : 0;
    return left_out_lines_ +
           static_cast<uint64_t>(
               std::count(tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(over), '\n'));
}

std::string Capture::text() const {
    Capture copy = *this;
    copy.trim_tail();
    return copy.head_ + copy.tail_;
}

Arrivals Capture::arrivals() const {
    Capture copy = *this;
    copy.trim_tail();
    Arrivals all = copy.head_arrivals_;
    for (const auto& [end, time] : copy.tail_arrivals_) {
        all.emplace_back(static_cast<size_t>(copy.head_.size() + (end - copy.tail_start_)), time);
    }
    return all;
}

void Capture::lines(size_t line_bound, const std::function<void(const Line&)>& each,
                    const std::function<void()>& gap) const {
    Capture copy = *this;
    copy.trim_tail();
    if (copy.left_out_bytes() == 0) {
        const std::string all = copy.head_ + copy.tail_;
        split(stream_, all, copy.arrivals(), line_bound, false, false, each);
        return;
    }
    split(stream_, copy.head_, copy.head_arrivals_, line_bound, false, true, each);
    gap();
    Arrivals tail;
    for (const auto& [end, time] : copy.tail_arrivals_) {
        tail.emplace_back(static_cast<size_t>(end - copy.tail_start_), time);
    }
    split(stream_, copy.tail_, tail, line_bound, !copy.tail_at_line_start_, false, each);
}

// --- LineCutter ----------------------------------------------------------------------------

void LineCutter::feed(std::string_view bytes, double time,
                      const std::function<void(const Line&)>& each) {
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!cut_) {
            const size_t room = bound_ - std::min(bound_, part_.size());
            part_.append(piece.substr(0, room));
            cut_ = piece.size() > room;
        }
        pending_ = pending_ || !piece.empty();
        if (nl == std::string_view::npos) {
            return;
        }
        if (each) {
            each(Line{stream_, time, part_, cut_});
        }
        part_.clear();
        cut_ = false;
        pending_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

void LineCutter::finish(double time, const std::function<void(const Line&)>& each) {
    if (pending_ && each) {
        each(Line{stream_, time, part_, cut_});
    }
    part_.clear();
    cut_ = false;
    pending_ = false;
}

// --- The child and its guardian ------------------------------------------------------------

namespace {

// Only async-signal-safe calls from here to the end of the namespace: they run in a fresh fork
// of an owner that may have threads, and in the guardian.

// Appends the decimal digits of `value` at `to`; returns the end.
char* put_number(char* to, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) {
        *to++ = digits[--n];
    }
    return to;
}

char* put_text(char* to, const char* text) {
    while (*text) {
        *to++ = *text++;
    }
    return to;
}

// Calls `each` with every entry name of the open directory `dir`.
template <typename Each> void each_entry(int dir, Each each) {
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        for (long at = 0; at < n;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            each(entry->name);
            at += entry->length;
        }
    }
}

bool all_digits(const char* text) {
    if (!*text) {
        return false;
    }
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// Whether /proc/PID/fdinfo/FD says the descriptor is open for writing only.
bool open_for_writing(const char* pid, const char* fd) {
    char path[96];
    char* end = put_text(put_text(put_text(put_text(path, "/proc/"), pid), "/fdinfo/"), fd);
    *end = '\0';
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return false;
    }
    char text[256];
    const ssize_t n = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (!flags) {
        return false;
    }
    flags += 6;
    while (*flags == '\t' || *flags == ' ') {
        ++flags;
    }
    unsigned value = 0;
    for (; *flags >= '0' && *flags <= '7'; ++flags) {
        value = value * 8 + static_cast<unsigned>(*flags - '0');
    }
    return (value & O_ACCMODE) == O_WRONLY;
}

// Kills every process but `spare` that holds the writing end of one of the pipes `inodes` (a
// daemon that left the group and still holds the child's output).
void kill_holders(const uint64_t* inodes, int count, pid_t spare) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return;
    }
    char wanted[2][40];
    for (int i = 0; i < count; ++i) {
        *put_text(put_number(put_text(wanted[i], "pipe:["), inodes[i]), "]") = '\0';
    }
    const pid_t self = ::getpid();
    each_entry(proc, [&](const char* name) {
        if (!all_digits(name)) {
            return;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(name));
        if (pid == self || pid == spare) {
            return;
        }
        char path[64];
        *put_text(put_text(put_text(path, "/proc/"), name), "/fd") = '\0';
        const int fds = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds < 0) {
            return;
        }
        bool holds = false;
        each_entry(fds, [&](const char* fd) {
            char link[64];
            const ssize_t n = holds ? -1 : ::readlinkat(fds, fd, link, sizeof link - 1);
            if (n <= 0) {
                return;
            }
            link[n] = '\0';
            for (int i = 0; i < count && !holds; ++i) {
                holds = std::strcmp(link, wanted[i]) == 0 && open_for_writing(name, fd);
            }
        });
        ::close(fds);
        if (holds) {
            ::kill(pid, SIGKILL);
        }
    });
    ::close(proc);
}

// Closes (or marks close-on-exec) every descriptor from `first` on.
void close_from(unsigned first, bool on_exec) {
    if (::syscall(SYS_close_range, first, ~0u, on_exec ? CLOSE_RANGE_CLOEXEC : 0u) == 0) {
        return;
    }
    struct rlimit limit {};
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                        ? static_cast<int>(limit.rlim_cur)
                        : 65536;
    for (int fd = static_cast<int>(first); fd < top; ++fd) {
        if (on_exec) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        } else {
            ::close(fd);
        }
    }
}

// The guardian: joins the child's group (so that its id stays the group's while it lives), and
// waits on the owner's pipe. The owner, done with the child, writes a byte: the guardian ends.
// The pipe closes without one only when the owner died: then the guardian kills the processes
// that hold the child's output (a daemon that left the group among them) and the group, itself
// included.
[[noreturn]] void guard(int pipe, const uint64_t* inodes, int count) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &ignore, nullptr);
    }
    if (pipe != STDIN_FILENO) {
        ::dup2(pipe, STDIN_FILENO);
    }
    close_from(1, false);
    // First the group's id, then the owner's word or its end.
    int32_t group = 0;
    size_t got = 0;
    while (got < sizeof group) {
        const ssize_t n =
            ::read(STDIN_FILENO, reinterpret_cast<char*>(&group) + got, sizeof group - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::_exit(0); // the owner died before the child was there
        }
        got += static_cast<size_t>(n);
    }
    ::setpgid(0, group);
    char byte;
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
        ::_exit(0);
    }
    kill_holders(inodes, count, 0);
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

// What the child tells through its report pipe when it cannot become the program.
struct StartFailure {
    const char* step;
    int error;
};

[[noreturn]] void child_failed(int report, const char* step) {
    const StartFailure failure{step, errno};
    [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// Makes `fd` the child's descriptor `target` (kept open across the exec).
bool place(int fd, int target) {
    if (fd == target) {
        return ::fcntl(fd, F_SETFD, 0) == 0;
    }
    return ::dup2(fd, target) == target;
}

// The program's path: as given with a '/', else the first executable on PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return name;
        }
        dirs.remove_prefix(colon + 1);
    }
}

uint64_t inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        read = ends[0];
        write = ends[1];
        return true;
    }
    bool open_sockets() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return false;
        }
        read = ends[0];
        write = ends[1];
        return true;
    }
    void close_read() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void close_write() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
};

} // namespace

Child::Child(const Command& command)
    : on_line_(command.on_line), on_output_(command.on_output), traced_(command.traced),
      grace_(command.grace), out_(Stream::out, command.bounds),
      err_(Stream::err, command.bounds), out_stream_{-1, 0,
                                                     LineCutter(Stream::out, command.bounds.line)},
      err_stream_{-1, 0, LineCutter(Stream::err, command.bounds.line)} {
    started_ = now();
    // Everything the child needs is made before the fork: after it, no allocation.
    std::vector<std::string> args = command.argv;
    if (args.empty() && command.program.empty()) {
        start_error_ = "nothing to run";
        reaped_ = true;
        wait_status_ = 127 << 8;
        return;
    }
    const std::string program = find_program(command.program.empty() ? args[0] : command.program);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> env;
    if (command.environment) {
        env_text = *command.environment;
        for (std::string& e : env_text) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
    }
    char* const* envp = command.environment ? env.data() : environ;

    Pipe out, err, report, guardian;
    auto failed = [this](const char* step) {
        start_error_ = std::string(step) + ": " + std::strerror(errno);
        reaped_ = true;
        wait_status_ = 127 << 8;
    };
    // The guardian's line is a socket, so that the owner's byte to a guardian already gone
    // raises no SIGPIPE.
    if ((command.out == captured && !out.open()) || (command.err == captured && !err.open()) ||
        !report.open() || !guardian.open_sockets()) {
        failed("pipe");
        return;
    }
    const bool own_session = command.terminal >= 0 || command.session;
    const bool has_terminal = command.terminal >= 0;
    const int in_fd =
        has_terminal && command.input == null_device ? command.terminal : command.input;
    // A terminal stands in for what is not given otherwise.
    auto target = [&](int chosen, const Pipe& pipe) {
        if (chosen == captured) {
            return pipe.write;
        }
        return chosen == inherited && has_terminal ? command.terminal : chosen;
    };
    const int out_fd = target(command.out, out);
    const int err_fd = target(command.err, err);
    const char* directory = command.directory.empty() ? nullptr : command.directory.c_str();
    const bool traced = command.traced;
    const int terminal = command.terminal;

    // The guardian comes first, forked twice, so that it is no child of the owner's (the
    // owner's children are its own, and it never waits for the guardian); it learns the child's
    // id once there is one.
    const uint64_t inodes[2] = {inode_of(out.read), inode_of(err.read)};
    const int held = (out.read >= 0) + (err.read >= 0);
    const uint64_t* first = out.read >= 0 ? inodes : inodes + 1;
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            guard(guardian.read, first, held);
        }
        ::_exit(0);
    }
    guardian.close_read();
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        guardian_pipe_ = guardian.write;
        guardian.write = -1;
    }
    // Without a guardian the child still runs; only the owner's own death is not covered.

    const pid_t pid = ::fork();
    if (pid < 0) {
        failed("fork");
        return;
    }
    if (pid == 0) {
        const int r = report.write;
        if (own_session) {
            if (::setsid() < 0 || (terminal >= 0 && ::ioctl(terminal, TIOCSCTTY, 0) != 0)) {
                child_failed(r, "controlling terminal");
            }
        } else if (::setpgid(0, 0) != 0) {
            child_failed(r, "process group");
        }
        if (in_fd == null_device) {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || !place(null, STDIN_FILENO)) {
                child_failed(r, "standard input");
            }
        } else if (in_fd != inherited && !place(in_fd, STDIN_FILENO)) {
            child_failed(r, "standard input");
        }
        if (out_fd != inherited && !place(out_fd, STDOUT_FILENO)) {
            child_failed(r, "standard output");
        }
        if (err_fd != inherited && !place(err_fd, STDERR_FILENO)) {
            child_failed(r, "standard error");
        }
        if (directory && ::chdir(directory) != 0) {
            child_failed(r, "working directory");
        }
        // The owner's dispositions and mask are its own (an ignored SIGPIPE would survive the
        // exec): the program starts with the defaults.
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &deflt, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        close_from(3, true);
        if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            child_failed(r, "ptrace(PTRACE_TRACEME)");
        }
        ::execve(program.c_str(), argv.data(), envp);
        child_failed(r, "execve");
    }
    pid_ = pid;
    if (!own_session) {
        ::setpgid(pid, pid);
    }
    out.close_write();
    err.close_write();
    report.close_write();

    // The guardian learns which group it guards.
    if (guardian_pipe_ >= 0) {
        const int32_t group = pid;
        [[maybe_unused]] const ssize_t n =
            ::send(guardian_pipe_, &group, sizeof group, MSG_NOSIGNAL);
    }

    // The report pipe closes at the exec; a failure comes before.
    StartFailure failure{};
    ssize_t told = 0;
    while ((told = ::read(report.read, &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (told == sizeof failure) {
        start_error_ = std::string(failure.step) + ": " + std::strerror(failure.error);
    }
    out_stream_.fd = out.read;
    out_stream_.inode = inodes[0];
    out.read = -1;
    err_stream_.fd = err.read;
    err_stream_.inode = inodes[1];
    err.read = -1;
    for (int fd : {out_stream_.fd, err_stream_.fd}) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        }
    }
    if (!traced_) {
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    if (command.time_limit > 0) {
        deadline_ = started_ + command.time_limit;
    }
}

Child::~Child() {
    finish();
    if (guardian_pipe_ >= 0) {
        ::close(guardian_pipe_); // a child that never started: its guardian ends too
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

void Child::fds(std::vector<pollfd>& fds) const {
    for (const Stream_* s : {&err_stream_, &out_stream_}) {
        if (s->fd >= 0) {
            fds.push_back({s->fd, POLLIN, 0});
        }
    }
    if (pidfd_ >= 0 && !reaped_) {
        fds.push_back({pidfd_, POLLIN, 0});
    }
}

double Child::next_wakeup() const {
    constexpr double never = 1e300;
    const bool open = out_stream_.fd >= 0 || err_stream_.fd >= 0;
    if (reaped_) {
        return open ? ended_ + grace_ : never;
    }
    double when = deadline_ > 0 && !timed_out_ ? deadline_ : never;
    // Without a descriptor that tells of the end, its end is looked for every 50 ms.
    if (pidfd_ < 0 || timed_out_) {
        when = std::min(when, now() + 0.05);
    }
    return when;
}

bool Child::read_stream(Stream_& stream, Capture& capture, double time) {
    char buffer[65536];
    while (stream.fd >= 0) {
        const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::string_view bytes(buffer, static_cast<size_t>(n));
            capture.add(bytes, time);
            stream.cutter.feed(bytes, time, on_line_);
            if (on_output_) {
                on_output_(capture.stream(), bytes, time);
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return false;
        } else {
            close_stream(stream, capture, time);
        }
    }
    return true;
}

void Child::close_stream(Stream_& stream, Capture&, double time) {
    if (stream.fd >= 0) {
        ::close(stream.fd);
        stream.fd = -1;
        stream.cutter.finish(time, on_line_);
    }
}

void Child::service() {
    if (pid_ < 0) {
        return;
    }
    const double time = now() - started_;
    // Standard error first: a tool's error message comes before its summary line.
    read_stream(err_stream_, err_, time);
    read_stream(out_stream_, out_, time);
    if (!reaped_ && !traced_) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            // Whatever it left in its group goes with it, while its id is still the group's.
            kill_group();
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reap(status);
        }
    }
    const double t = now();
    if (!reaped_ && deadline_ > 0 && t >= deadline_ && !timed_out_) {
        timed_out_ = true;
        kill_group();
    }
    if (reaped_ && t >= ended_ + grace_ && (out_stream_.fd >= 0 || err_stream_.fd >= 0)) {
        // What still holds the output left the group: it is not waited for.
        output_held_ = true;
        close_output();
    }
    if (done()) {
        finish();
    }
}

bool Child::done() const {
    return reaped_ && out_stream_.fd < 0 && err_stream_.fd < 0;
}

std::optional<int> Child::wait_once(bool block) {
    if (pid_ < 0 || reaped_) {
        return std::nullopt;
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, block ? __WALL : (__WALL | WNOHANG))) < 0 &&
           errno == EINTR) {
    }
    if (got != pid_) {
        return std::nullopt;
    }
    return status;
}

void Child::ended(int wait_status) {
    reap(wait_status);
    kill_group();
}

void Child::reap(int wait_status) {
    reaped_ = true;
    wait_status_ = wait_status;
    ended_ = now();
}

void Child::signal(int signal) const {
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, signal);
    }
}

void Child::kill_group() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
    }
}

void Child::close_output() {
    const uint64_t inodes[2] = {out_stream_.inode, err_stream_.inode};
    const int held = (out_stream_.fd >= 0) + (err_stream_.fd >= 0);
    if (held > 0) {
        const uint64_t* first = out_stream_.fd >= 0 ? inodes : inodes + 1;
        kill_group();
        kill_holders(first, held, 0);
    }
    const double time = now() - started_;
    close_stream(err_stream_, err_, time);
    close_stream(out_stream_, out_, time);
}

void Child::finish() {
    if (pid_ < 0) {
        return;
    }
    if (!reaped_) {
        kill_group();
        int status = 0;
        // A traced child reports stops before its end.
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status, __WALL);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == pid_ && WIFSTOPPED(status)) {
                continue;
            }
            break;
        }
        reap(status);
    }
    // What the killed group wrote last is still in the pipes.
    const double time = now() - started_;
    read_stream(err_stream_, err_, time);
    read_stream(out_stream_, out_, time);
    close_output();
    if (guardian_pipe_ >= 0) {
        // The guardian stands down (when the group's end has not taken it already).
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::send(guardian_pipe_, &byte, 1, MSG_NOSIGNAL);
        ::close(guardian_pipe_);
        guardian_pipe_ = -1;
    }
    pid_ = -1;
}

int Child::status() const {
    if (WIFEXITED(wait_status_)) {
        return WEXITSTATUS(wait_status_);
    }
    return WIFSIGNALED(wait_status_) ? 128 + WTERMSIG(wait_status_) : -1;
}

double Child::seconds() const {
    return (reaped_ ? ended_ : now()) - started_;
}

} // namespace supervisor
