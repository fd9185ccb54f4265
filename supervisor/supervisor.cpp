#include "supervisor.hpp"

#include <base/proc.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CHILD_STACK_UNPOISON(at, size) __asan_unpoison_memory_region(at, size)
#else
#define CHILD_STACK_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

extern char** environ;

#ifndef SYS_close_range
#define SYS_close_range 436 // the same number on every architecture
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef PR_SET_CHILD_SUBREAPER
#define PR_SET_CHILD_SUBREAPER 36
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

// Only async-signal-safe calls from here to the end of the namespace: they run in the child
// before its exec (on a stack of its own, in the owner's memory), in the guardian (a fork of an
// owner that may have threads), and in the owner.

using base::put_number;
using base::put_text;
using base::take_number;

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

// A growing array that takes its memory from mmap, not from malloc (whose lock a fork may have
// copied held). For plain values only.
template <typename T> class MapArray {
  public:
    MapArray() = default;
    MapArray(const MapArray&) = delete;
    MapArray& operator=(const MapArray&) = delete;
    ~MapArray() {
        if (data_) {
            ::munmap(data_, capacity_ * sizeof(T));
        }
    }
    bool push(const T& value) {
        if (size_ == capacity_ && !grow()) {
            return false;
        }
        data_[size_++] = value;
        return true;
    }
    void remove(size_t i) {
        data_[i] = data_[--size_];
    }
    void clear() {
        size_ = 0;
    }
    size_t size() const {
        return size_;
    }
    T& operator[](size_t i) {
        return data_[i];
    }

  private:
    bool grow() {
        const size_t capacity = capacity_ ? 2 * capacity_ : 4096 / sizeof(T) + 1;
        void* more = ::mmap(nullptr, capacity * sizeof(T), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (more == MAP_FAILED) {
            return false;
        }
        if (data_) {
            std::memcpy(more, data_, size_ * sizeof(T));
            ::munmap(data_, capacity_ * sizeof(T));
        }
        data_ = static_cast<T*>(more);
        capacity_ = capacity;
        return true;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

using base::Process;
using base::read_process;

// Every process /proc lists, in the order of their ids.
void list_processes(MapArray<Process>& all) {
    all.clear();
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return;
    }
    each_entry(proc, [&](const char* name) {
        Process process;
        if (all_digits(name)) {
            const char* at = name;
            if (read_process(static_cast<pid_t>(take_number(at)), process)) {
                all.push(process);
            }
        }
    });
    ::close(proc);
    // /proc lists them by id already; a shell sort keeps the search below right if not.
    for (size_t gap = all.size() / 2; gap > 0; gap /= 2) {
        for (size_t i = gap; i < all.size(); ++i) {
            for (size_t j = i; j >= gap && all[j - gap].pid > all[j].pid; j -= gap) {
                const Process swap = all[j];
                all[j] = all[j - gap];
                all[j - gap] = swap;
            }
        }
    }
}

// The index of `pid` in a list by id, or -1.
long find_process(MapArray<Process>& all, pid_t pid) {
    size_t low = 0;
    size_t high = all.size();
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (all[middle].pid < pid) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < all.size() && all[low].pid == pid ? static_cast<long>(low) : -1;
}

// Kills the process `top`, every process below it and every member of its group (`top` leads
// the group). Where the kernel has child subreapers, the child is one (see become()): a daemon
// that left its group and session and whose parent ended is still below it while it lives, so
// it is stopped first (it forks no more), then everything below it is killed, round after round
// until a round finds nothing new, and the group and `top` last. `start` is top's start time as
// learnt when it was new (0: it was gone already): a process of that id with another start time
// is another's, and nothing is done. Without `check`, the caller holds top unreaped.
void kill_tree(pid_t top, uint64_t start, bool check) {
    Process process;
    const bool present = read_process(top, process);
    if (check && present && process.start != start) {
        return; // the id was taken again: the group it named is gone
    }
    const bool alive = present && !process.zombie;
    if (alive) {
        ::kill(top, SIGSTOP);
    }
    MapArray<Process> all;
    MapArray<char> below; // per process of `all`: 1 in the tree or the group
    MapArray<pid_t> killed;
    for (int round = 0; round < 1000; ++round) {
        list_processes(all);
        below.clear();
        for (size_t i = 0; i < all.size(); ++i) {
            below.push(all[i].pid != top && (all[i].group == top || all[i].parent == top));
        }
        // Descendants at any depth; a zombie still links its children to the tree.
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t i = 0; i < all.size(); ++i) {
                if (below[i] || all[i].pid == top) {
                    continue;
                }
                const long parent = find_process(all, all[i].parent);
                if (parent >= 0 && below[static_cast<size_t>(parent)]) {
                    below[i] = 1;
                    grew = true;
                }
            }
        }
        bool fresh = false;
        for (size_t i = 0; i < all.size(); ++i) {
            if (!below[i] || all[i].zombie) {
                continue;
            }
            bool known = false;
            for (size_t k = 0; k < killed.size() && !known; ++k) {
                known = killed[k] == all[i].pid;
            }
            if (!known) {
                ::kill(all[i].pid, SIGKILL);
                killed.push(all[i].pid);
                fresh = true;
            }
        }
        if (!fresh) {
            break;
        }
    }
    ::kill(-top, SIGKILL);
    if (alive) {
        ::kill(top, SIGKILL);
    }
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
        const char* digits = name;
        const pid_t pid = static_cast<pid_t>(take_number(digits));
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

bool set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// How a kernel answers a call or a flag it does not have yet.
bool not_there(int error) {
    return error == ENOSYS || error == EINVAL;
}

// A pipe whose ends close at an exec: pipe2 (Linux 2.6.27), else pipe and fcntl. The old call
// itself, as glibc's pipe() may be pipe2 underneath.
bool make_pipe(int (&ends)[2]) {
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        return true;
    }
#ifdef SYS_pipe
    if (!not_there(errno) || ::syscall(SYS_pipe, ends) != 0) {
#else
    if (!not_there(errno) || ::pipe(ends) != 0) {
#endif
        return false;
    }
    set_cloexec(ends[0]);
    set_cloexec(ends[1]);
    return true;
}

// A socket pair likewise: SOCK_CLOEXEC (Linux 2.6.27), else fcntl.
bool make_socket_pair(int (&ends)[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        return true;
    }
    if (!not_there(errno) || ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return false;
    }
    set_cloexec(ends[0]);
    set_cloexec(ends[1]);
    return true;
}

// Closes (or marks close-on-exec) every descriptor from `first` on: close_range (Linux 5.9;
// 5.11 to mark), else those /proc/self/fd lists, else every number below the limit.
void close_from(unsigned first, bool on_exec) {
    if (::syscall(SYS_close_range, first, ~0u, on_exec ? CLOSE_RANGE_CLOEXEC : 0u) == 0) {
        return;
    }
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        each_entry(dir, [&](const char* name) {
            const char* at = name;
            const int fd = all_digits(name) ? static_cast<int>(take_number(at)) : -1;
            if (fd >= static_cast<int>(first) && fd != dir) {
                if (on_exec) {
                    set_cloexec(fd);
                } else {
                    ::close(fd);
                }
            }
        });
        ::close(dir);
        return;
    }
    struct rlimit limit {};
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                        ? static_cast<int>(limit.rlim_cur)
                        : 65536;
    for (int fd = static_cast<int>(first); fd < top; ++fd) {
        if (on_exec) {
            set_cloexec(fd);
        } else {
            ::close(fd);
        }
    }
}

// What the owner tells its guardian: a word of two numbers.
enum : int32_t {
    guard_group = 1,  // a new child's group
    forget_group = 2, // done with it: it is gone, its id about to be free
    adopting = 3,     // the owner adopts orphans (adopt_orphans()): its children are all ours
};
struct Word {
    int32_t kind;
    int32_t pid;
};

// The guardian: one per owner, a child of the owner in a session of its own (so that no test's
// kill of its group, its session or its parent's group reaches it), deaf to every signal it
// can ignore. It keeps the groups the owner tells it of; when the owner's line reaches its end
// (the owner died, however), it kills each group with everything below its leader, and, for an
// owner that adopts orphans, its other children, then ends.
[[noreturn]] void guard(int line, pid_t owner) {
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (line != STDIN_FILENO) {
        ::dup2(line, STDIN_FILENO);
    }
    close_from(1, false);
    struct Guarded {
        pid_t group;
        uint64_t start;
    };
    MapArray<Guarded> groups;
    bool adopted = false;
    Word word{};
    size_t got = 0;
    for (;;) {
        const ssize_t n =
            ::read(STDIN_FILENO, reinterpret_cast<char*>(&word) + got, sizeof word - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
        if (got < sizeof word) {
            continue;
        }
        got = 0;
        if (word.kind == guard_group) {
            Process process;
            groups.push({word.pid, read_process(word.pid, process) ? process.start : 0});
        } else if (word.kind == forget_group) {
            for (size_t i = 0; i < groups.size(); ++i) {
                if (groups[i].group == word.pid) {
                    groups.remove(i);
                    break;
                }
            }
        } else if (word.kind == adopting) {
            adopted = true;
        }
    }
    if (adopted) {
        // Orphans that came back to the owner since its last child ended: they are still its
        // children for a moment after its end, before the kernel hands them on.
        MapArray<Process> all;
        list_processes(all);
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].parent == owner && all[i].pid != ::getpid()) {
                kill_tree(all[i].pid, all[i].start, true);
            }
        }
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        kill_tree(groups[i].group, groups[i].start, true);
    }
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
        if (!make_pipe(ends)) {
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

// The program, its arguments and environment as exec takes them, made before the child: after
// it, no allocation. Its pointers point into its own texts, so it stays where it is made.
class Exec {
  public:
    explicit Exec(const Command& command)
        : program_(find_program(command.program.empty() ? command.argv[0] : command.program)),
          args_(command.argv) {
        for (std::string& arg : args_) {
            argv_.push_back(arg.data());
        }
        argv_.push_back(nullptr);
        if (command.environment) {
            env_text_ = *command.environment;
            for (std::string& e : env_text_) {
                env_.push_back(e.data());
            }
            env_.push_back(nullptr);
        }
        envp_ = command.environment ? env_.data() : environ;
    }
    Exec(const Exec&) = delete;
    Exec& operator=(const Exec&) = delete;

    // Only async-signal-safe work: it runs in the child.
    void run() const {
        ::execve(program_.c_str(), argv_.data(), envp_);
    }

  private:
    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::string> env_text_;
    std::vector<char*> argv_;
    std::vector<char*> env_;
    char* const* envp_ = nullptr;
};

// Where the child's descriptors come from and what its process becomes.
struct Placement {
    Placement(const Command& command, int out_pipe, int err_pipe)
        : own_session(command.terminal >= 0 || command.session), terminal(command.terminal),
          in(command.terminal >= 0 && command.input == null_device ? command.terminal
                                                                   : command.input),
          out(target(command, command.out, out_pipe)), err(target(command, command.err, err_pipe)),
          directory(command.directory.empty() ? nullptr : command.directory.c_str()),
          traced(command.traced) {}

    // A terminal stands in for what is not given otherwise.
    static int target(const Command& command, int chosen, int pipe) {
        if (chosen == captured) {
            return pipe;
        }
        return chosen == inherited && command.terminal >= 0 ? command.terminal : chosen;
    }

    bool own_session;
    int terminal;
    int in, out, err;
    const char* directory;
    bool traced;
};

// The child becomes the program, or tells `report` why it cannot. It starts with every signal
// blocked (the owner blocked them around its start) and the owner's dispositions.
[[noreturn]] void become(const Placement& p, const Exec& exec, int report) {
    if (p.own_session) {
        if (::setsid() < 0 || (p.terminal >= 0 && ::ioctl(p.terminal, TIOCSCTTY, 0) != 0)) {
            child_failed(report, "controlling terminal");
        }
    } else if (::setpgid(0, 0) != 0) {
        child_failed(report, "process group");
    }
    if (p.in == null_device) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || !place(null, STDIN_FILENO)) {
            child_failed(report, "standard input");
        }
    } else if (p.in != inherited && !place(p.in, STDIN_FILENO)) {
        child_failed(report, "standard input");
    }
    if (p.out != inherited && !place(p.out, STDOUT_FILENO)) {
        child_failed(report, "standard output");
    }
    if (p.err != inherited && !place(p.err, STDERR_FILENO)) {
        child_failed(report, "standard error");
    }
    if (p.directory && ::chdir(p.directory) != 0) {
        child_failed(report, "working directory");
    }
    // Orphans below the program come back to it, not to init, while it lives: the guardian and
    // the time limit find them below it (Linux 3.4; kept across the exec). Older kernels answer
    // EINVAL: a daemon that left the group and whose parent ended is out of reach there.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The owner's dispositions and mask are its own (an ignored SIGPIPE would survive the exec):
    // the program starts with the defaults.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &deflt, nullptr);
    }
    close_from(3, true);
    if (p.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        child_failed(report, "ptrace(PTRACE_TRACEME)");
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    exec.run();
    child_failed(report, "execve");
}

struct Start {
    const Placement* placement;
    const Exec* exec;
    int report;
};

int start_child(void* start) {
    const Start& s = *static_cast<const Start*>(start);
    become(*s.placement, *s.exec, s.report);
}

// One process creation, the way posix_spawn makes it: a clone that shares the owner's memory
// (no page tables copied) and holds the owner's thread until the exec or the end, with every
// signal blocked so that no handler of the owner's runs in it. Its stack is one mapping kept for
// the process's life (spawn runs under the owner's lock), with a guard page below it, and never
// the caller's own stack: the frames the child leaves behind at its exec (and a sanitizer's marks
// for them) stay there.
pid_t spawn(const Placement& placement, const Exec& exec, int report) {
    constexpr size_t guard = 4096;
    constexpr size_t size = 64 * 1024;
    static char* stack = nullptr;
    if (!stack) {
        void* map = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (map == MAP_FAILED) {
            return -1;
        }
        ::mprotect(map, guard, PROT_NONE);
        stack = static_cast<char*>(map) + guard;
    }
    // Under AddressSanitizer: the marks of the frames the last child left behind go.
    CHILD_STACK_UNPOISON(stack, size);
    Start start{&placement, &exec, report};
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(start_child, stack + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return pid;
}

// --- The owner's side: its guardian, its children, its orphans -------------------------------

// One per process that starts children.
struct Owner {
    std::mutex lock;
    pid_t self = 0; // the process this belongs to (a fork of it starts afresh)
    int line = -1;  // the guardian's line
    pid_t guardian = -1;
    bool adopting = false;       // adopt_orphans() held
    std::vector<pid_t> children; // started and not reaped yet
};

Owner& the_owner() {
    static Owner* owner = new Owner; // never destroyed: children may end after main's return
    return *owner;
}

bool tell(Owner& owner, int32_t kind, pid_t pid) {
    const Word word{kind, static_cast<int32_t>(pid)};
    return owner.line >= 0 && ::send(owner.line, &word, sizeof word, MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(sizeof word);
}

// Starts the guardian with every signal blocked across the fork, and tells it what it guards.
void start_guardian(Owner& owner) {
    int ends[2];
    if (!make_socket_pair(ends)) {
        return;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        guard(ends[1], self);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return;
    }
    owner.line = ends[0];
    owner.guardian = pid;
    if (owner.adopting) {
        tell(owner, adopting, self);
    }
    for (const pid_t child : owner.children) {
        tell(owner, guard_group, child);
    }
}

// Brings the owner's state up to date: a fork of the owner (a test's fixture, say) has none of
// its parent's children or guardian; a guardian that ended (a test killed it) is replaced.
void refresh(Owner& owner) {
    const pid_t self = ::getpid();
    if (owner.self != self) {
        if (owner.line >= 0) {
            ::close(owner.line); // the parent's line: the parent keeps its own
        }
        owner.self = self;
        owner.line = -1;
        owner.guardian = -1;
        owner.adopting = false;
        owner.children.clear();
    }
    if (owner.line >= 0) {
        char byte;
        const ssize_t n = ::recv(owner.line, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(owner.line);
            owner.line = -1;
            while (::waitpid(owner.guardian, nullptr, 0) < 0 && errno == EINTR) {
            }
            owner.guardian = -1;
        }
    }
    if (owner.line < 0) {
        start_guardian(owner);
    }
}

// The owner's children, every thread's: /proc/self/task/*/children (Linux 3.5 with
// CONFIG_PROC_CHILDREN), else every process whose parent it is.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    bool listed = false;
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks >= 0) {
        each_entry(tasks, [&](const char* task) {
            if (!all_digits(task)) {
                return;
            }
            const std::string path = std::string("/proc/self/task/") + task + "/children";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            listed = true;
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd);
            for (const char* at = text.c_str(); *at;) {
                if (*at >= '0' && *at <= '9') {
                    children.push_back(static_cast<pid_t>(take_number(at)));
                } else {
                    ++at;
                }
            }
        });
        ::close(tasks);
    }
    if (!listed) {
        MapArray<Process> all;
        list_processes(all);
        const pid_t self = ::getpid();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].parent == self) {
                children.push_back(all[i].pid);
            }
        }
    }
    return children;
}

// Kills and reaps the orphans that came back to an owner that adopts them: its children that
// are neither one it started nor its guardian. Round after round, as the children of each come
// back when it ends.
void end_orphans(const Owner& owner) {
    for (bool found = true; found;) {
        found = false;
        for (const pid_t pid : own_children()) {
            if (pid == owner.guardian || std::find(owner.children.begin(), owner.children.end(),
                                                   pid) != owner.children.end()) {
                continue;
            }
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
            }
            found = true;
        }
    }
}

// A wait status from waitid's report.
int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
        return info.si_status & 0x7f;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return 0;
    }
}

} // namespace

bool adopt_orphans() {
    Owner& owner = the_owner();
    const std::lock_guard<std::mutex> hold(owner.lock);
    refresh(owner);
    if (owner.adopting) {
        return true;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        return false; // before Linux 3.4
    }
    owner.adopting = true;
    tell(owner, adopting, owner.self);
    return true;
}

Child::Child(const Command& command)
    : on_line_(command.on_line), on_output_(command.on_output), traced_(command.traced),
      grace_(command.grace), out_(Stream::out, command.bounds),
      err_(Stream::err, command.bounds), out_stream_{-1, 0,
                                                     LineCutter(Stream::out, command.bounds.line)},
      err_stream_{-1, 0, LineCutter(Stream::err, command.bounds.line)} {
    started_ = now();
    if (command.argv.empty() && command.program.empty()) {
        start_error_ = "nothing to run";
        ended_ = true;
        wait_status_ = 127 << 8;
        return;
    }
    const Exec exec(command);
    Pipe out, err, report;
    auto failed = [this](const char* step) {
        start_error_ = std::string(step) + ": " + std::strerror(errno);
        ended_ = true;
        wait_status_ = 127 << 8;
    };
    if ((command.out == captured && !out.open()) || (command.err == captured && !err.open()) ||
        !report.open()) {
        failed("pipe");
        return;
    }
    const Placement placement(command, out.write, err.write);
    const uint64_t inodes[2] = {inode_of(out.read), inode_of(err.read)};
    {
        // Under the owner's lock from the start to the guardian's word: an orphan's end in
        // another thread never takes a child that is not in the list yet.
        Owner& owner = the_owner();
        const std::lock_guard<std::mutex> hold(owner.lock);
        refresh(owner);
        const pid_t pid = spawn(placement, exec, report.write);
        if (pid < 0) {
            failed("clone");
            return;
        }
        pid_ = pid;
        if (!placement.own_session) {
            ::setpgid(pid, pid); // where the clone does not hold the owner (qemu's user mode)
        }
        owner.children.push_back(pid);
        tell(owner, guard_group, pid);
    }
    out.close_write();
    err.close_write();
    report.close_write();
    // The report pipe closes at the exec; a failure comes before.
    StartFailure failure{};
    ssize_t told = 0;
    while ((told = ::read(report.read, &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (told == sizeof failure) {
        start_error_ = std::string(failure.step) + ": " + std::strerror(failure.error);
    }
    out_stream_.fd = std::exchange(out.read, -1);
    out_stream_.inode = inodes[0];
    err_stream_.fd = std::exchange(err.read, -1);
    err_stream_.inode = inodes[1];
    for (int fd : {out_stream_.fd, err_stream_.fd}) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        }
    }
    if (!traced_) {
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)); // Linux 5.3
    }
    if (command.time_limit > 0) {
        deadline_ = started_ + command.time_limit;
    }
}

Child::~Child() {
    finish();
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
    if (pidfd_ >= 0 && !ended_) {
        fds.push_back({pidfd_, POLLIN, 0});
    }
    if (pid_ > 0) {
        // The guardian's end (a test killed it) wakes the owner to start another.
        Owner& owner = the_owner();
        const std::lock_guard<std::mutex> hold(owner.lock);
        if (owner.self == ::getpid() && owner.line >= 0) {
            fds.push_back({owner.line, 0, 0});
        }
    }
}

double Child::next_wakeup() const {
    constexpr double never = 1e300;
    const bool open = out_stream_.fd >= 0 || err_stream_.fd >= 0;
    if (ended_) {
        return open ? end_time_ + grace_ : never;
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
    // A writer as fast as this reader never leaves the pipe empty: a turn reads at most 1 MiB,
    // so that time limits and the other stream are looked at between turns.
    for (int turn = 0; turn < 16 && stream.fd >= 0; ++turn) {
        const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::string_view bytes(buffer, static_cast<size_t>(n));
            capture.add(bytes, time);
            if (on_line_) {
                // Only an owner that takes lines has them cut here (boardrun cuts its own).
                stream.cutter.feed(bytes, time, on_line_);
            }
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
    if (!ended_ && !traced_) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            // It stays a zombie until finish(), so that its id stays its group's: whatever it
            // left in the group goes now, and nothing can take the id before the guardian
            // forgets it.
            end(wait_status_of(info), true);
            kill_group();
        }
    }
    const double t = now();
    if (!ended_ && deadline_ > 0 && t >= deadline_ && !timed_out_) {
        timed_out_ = true;
        kill_all();
    }
    if (ended_ && t >= end_time_ + grace_ && (out_stream_.fd >= 0 || err_stream_.fd >= 0)) {
        // What still holds the output left the group: it is not waited for.
        output_held_ = true;
        close_output();
    }
    if (done()) {
        finish();
    } else {
        // A guardian that a test killed is replaced while its groups still run.
        Owner& owner = the_owner();
        const std::lock_guard<std::mutex> hold(owner.lock);
        refresh(owner);
    }
}

bool Child::done() const {
    return ended_ && out_stream_.fd < 0 && err_stream_.fd < 0;
}

std::optional<int> Child::wait_once(bool block) {
    if (pid_ < 0 || ended_) {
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
    end(wait_status, false);
    kill_group();
}

void Child::end(int wait_status, bool zombie) {
    ended_ = true;
    zombie_ = zombie;
    wait_status_ = wait_status;
    end_time_ = now();
}

void Child::signal(int signal) const {
    if (pid_ > 0 && !ended_) {
        ::kill(-pid_, signal);
    }
}

void Child::kill_group() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
    }
}

void Child::kill_all() {
    if (pid_ > 0) {
        kill_tree(pid_, 0, false);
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
    if (!ended_) {
        kill_all();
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
        end(status, false);
    }
    // What the killed group wrote last is still in the pipes.
    const double time = now() - started_;
    read_stream(err_stream_, err_, time);
    read_stream(out_stream_, out_, time);
    close_output();
    if (zombie_) {
        kill_group(); // its id is still the group's
    }
    {
        Owner& owner = the_owner();
        const std::lock_guard<std::mutex> hold(owner.lock);
        if (owner.self == ::getpid()) {
            if (owner.adopting) {
                end_orphans(owner);
            }
            // Forgotten before the reap below frees the id.
            owner.children.erase(std::remove(owner.children.begin(), owner.children.end(), pid_),
                                 owner.children.end());
            tell(owner, forget_group, pid_);
        }
    }
    if (zombie_) {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, __WALL)) < 0 && errno == EINTR) {
        }
        if (got == pid_) {
            wait_status_ = status;
        }
        zombie_ = false;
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
    return (ended_ ? end_time_ : now()) - started_;
}

} // namespace supervisor
