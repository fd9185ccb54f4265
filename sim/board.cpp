/*
 * Runs a program against a simulated board, which is a umockdev testbed directory holding the
 * board's files and device nodes. A scenario first places attributes, devices, ioctl handlers,
 * models, faults and watches on a Board; run() then blocks the remaining guarded nodes, forks the
 * program and points it at the testbed through its environment. One loop in run() drives
 * everything while the program lives: it calls the models, collects output with arrival times and
 * reaps the process. If faults or watches are set, the same loop hands each ptrace stop to the
 * Tracer. Placing must come before run(), because nothing but the models acts on the board once
 * the program has started.
 */
#include "board.hpp"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

namespace {

// Reads errno as it stands on entry, so call it directly after the failing system call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_dirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

void make_parent_dirs(const std::string& path) {
    make_dirs(std::filesystem::path(path).parent_path());
}

// The text goes out in one write, and a short count is treated as a failure just like an error, so
// a file is either complete or the scenario stops.
void write_file(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        fail("create " + path);
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        fail("write " + path);
    }
}

// Errors are dropped on purpose: a path that does not exist is the usual case. A symlink is
// removed itself, its target is left alone.
void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Every device node that boardtest (or a tool it starts) may open on a board. A node that the
// scenario does not provide would otherwise fall through to the host's own device, and we run
// as root: each one left over is blocked with a socket inode, which every open refuses (ENXIO).
std::vector<std::string> guarded_device_nodes() {
    // Names are relative to /dev; block_unprovided_devices() adds the prefix and creates the input
    // directory where it is missing.
    std::vector<std::string> nodes = {"mem", "kmem", "port", "console", "tty"};
    for (int i = 0; i < 64; ++i) {
        nodes.push_back("tty" + std::to_string(i));
    }
    for (int i = 0; i < 8; ++i) {
        nodes.push_back("fb" + std::to_string(i));
        nodes.push_back("ttySAC" + std::to_string(i));
    }
    for (int i = 0; i < 32; ++i) {
        nodes.push_back("input/event" + std::to_string(i));
    }
    nodes.push_back("input/mice");
    nodes.push_back("input/js0");
    return nodes;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The ELF header's class (1: 32-bit, 2: 64-bit) and machine of a program.
struct ElfKind {
    unsigned char word_class = 0;
    unsigned machine = 0;
};

// Reads just the first 20 bytes, which reach to the end of the machine field. A shorter file, or
// one without the magic such as a shell script, gives zeros, which match neither the ARM nor the
// 32-bit test. A file that cannot be opened throws.
ElfKind elf_kind(const std::string& program) {
    unsigned char header[20] = {};
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open " + program);
    }
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    constexpr unsigned char magic[] = {0x7f, 'E', 'L', 'F'};
    if (n != sizeof header || std::memcmp(header, magic, sizeof magic) != 0) {
        return {};
    }
    // Byte 4 is the class; bytes 18 and 19 are the machine, low byte first: 0x28 0x00 gives 40,
    // the value of elf_machine_arm.
    return {header[4], static_cast<unsigned>(header[18] | header[19] << 8)};
}

// A program's full path, looked up on our own search path unless it names a path already.
std::string find_program(const std::string& name) {
    // The result goes to execve, which searches no path itself. A name with a slash is returned
    // unchecked, so a wrong one shows up only when the exec fails.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::stringstream path(env_or("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(path, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " is not installed");
}

constexpr unsigned elf_machine_arm = 40;

// The texts as an exec call takes them: pointers, closed by a null one.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    // The pointers lead into the strings' own storage, so the vector must outlive them and stay
    // unchanged until the exec. That is why run() calls this only after its last push_back.
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Finds the match number `nth`, counted from 0, and returns when its last byte had arrived, or -1
// if there are not that many. The search resumes one byte after each match, so overlapping ones
// count: "aa" occurs twice in "aaa".
double Result::time_of(std::string_view text, size_t nth) const {
    size_t at = 0;
    for (size_t i = 0;; ++i, ++at) {
        at = out.find(text, at);
        if (at == std::string::npos) {
            return -1;
        }
        if (i == nth) {
            break;
        }
    }
    const size_t end = at + text.size();
    // Each arrival holds the total length of the output after one read. The first offset that
    // reaches the text's end belongs to the read that completed it: with reads of 10 and 15 bytes
    // the offsets are 10 and 25, and a text ending at 13 gets the second read's time.
    for (const auto& [offset, when] : out_arrivals) {
        if (offset >= end) {
            return when;
        }
    }
    // Output collected through a file has no arrivals, so a text found there ends up here too.
    return -1;
}

namespace {

// Serves one value per reader of a FIFO: when a reader is waiting, the next value is written and
// the writing end closed, so the reader gets the value and then its end; the next value waits
// until that reader has closed, which inotify reports without any race.
class SequenceServer {
  public:
    // The FIFO must exist already, as the watch is set on its path. IN_CLOSE_NOWRITE reports
    // closes of read-only descriptors, so the server's own closing of its writing end does not
    // count as a reader leaving.
    SequenceServer(std::string path, std::vector<std::string> values)
        : path_(std::move(path)), values_(std::move(values)),
          events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (events_ < 0 || ::inotify_add_watch(events_, path_.c_str(), IN_CLOSE_NOWRITE) < 0) {
            fail("inotify " + path_);
        }
    }
    SequenceServer(const SequenceServer&) = delete;
    SequenceServer& operator=(const SequenceServer&) = delete;
    ~SequenceServer() {
        ::close(events_);
    }

    // Called on each pass of the run loop and must not block. It either waits for the last
    // reader's close event, or tries to hand the next value to a new reader.
    void serve() {
        if (reader_holds_value_) {
            alignas(inotify_event) char buffer[4096];
            // The descriptor is non-blocking: with no event queued the read fails and the reader
            // still has its value. One read may take several queued events together.
            if (::read(events_, buffer, sizeof buffer) <= 0) {
                return;
            }
            reader_holds_value_ = false;
        }
        // Opening a FIFO for writing without blocking fails as long as no process has it open for
        // reading.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return; // nobody is reading yet
        }
        // Once the values run out the last one repeats: 3 and 5 are served as 3, 5, 5 and so on.
        // An empty list would make size() - 1 wrap round, which attribute_sequence() rules out
        // beforehand.
        const std::string& value = values_[std::min(next_, values_.size() - 1)];
        (void)::write(fd, value.data(), value.size());
        ::close(fd);
        ++next_;
        reader_holds_value_ = true;
    }

  private:
    std::string path_;
    std::vector<std::string> values_;
    int events_;
    size_t next_ = 0;
    // True from the moment a value is written until the close event arrives. Without it the same
    // reader could be given the next value before it saw its end of file.
    bool reader_holds_value_ = false;
};

} // namespace

// The root directory comes back as a string we own, hence the g_free after copying. run() puts
// bin_ first on the program's PATH and starts the program in work_.
Board::Board() : testbed_(umockdev_testbed_new()) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    bin_ = root_ + "/bin";
    work_ = root_ + "/work";
    make_dirs(bin_);
    make_dirs(work_);
    make_dirs(root_ + "/dev");
}

Board::~Board() {
    // Handlers go before the models they talk to; the testbed removes its directory with
    // everything in it.
    for (const Attached& a : attached_) {
        umockdev_testbed_detach_ioctl(testbed_, a.dev_path.c_str(), nullptr);
        g_object_unref(a.handler);
    }
    attached_.clear();
    models_.clear();
    g_object_unref(testbed_);
}

// Plain concatenation, so a board path must begin with a slash.
std::string Board::host_path(std::string_view board_path) const {
    return root_ + std::string(board_path);
}

// Empties the place and returns its host path, so a later call for the same path replaces an
// earlier one. Removing beats overwriting here: opening a leftover symlink from break_node() would
// write to its target, and opening a leftover FIFO would wait for a reader. mkfifo and symlink
// also need the name to be free.
std::string Board::clear_place(std::string_view board_path) const {
    const std::string path = host_path(board_path);
    make_parent_dirs(path);
    remove_tree(path);
    return path;
}

void Board::attribute(std::string_view sys_path, std::string_view text) {
    write_file(clear_place(sys_path), text);
}

std::string Board::fifo(std::string_view board_path) {
    const std::string path = clear_place(board_path);
    if (::mkfifo(path.c_str(), 0644) != 0) {
        fail("mkfifo " + path);
    }
    return path;
}

void Board::break_node(std::string_view sys_path, Fault fault) {
    const std::string path = clear_place(sys_path);
    switch (fault) {
    case Fault::missing:
        // clear_place() has already removed the node.
        break;
    case Fault::directory:
        // A directory can be opened for reading, but read then fails with EISDIR; opening it for
        // writing fails at once.
        make_dirs(path);
        break;
    case Fault::failing_io:
        // The opening process's own memory: it opens for reading and writing, and every read
        // and write at offset 0 fails with EIO, as nothing is ever mapped at address 0.
        if (::symlink("/proc/self/mem", path.c_str()) != 0) {
            fail("symlink " + path);
        }
        break;
    }
}

// A file that is absent or cannot be opened gives an empty text, the same as an empty file.
std::string Board::contents(std::string_view sys_path) const {
    const std::string path = host_path(sys_path);
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

void Board::attribute_sequence(std::string_view sys_path, std::vector<std::string> values) {
    if (values.empty()) {
        throw std::invalid_argument("attribute_sequence needs a value");
    }
    // The server cannot be copied, since it owns its inotify descriptor, so the model holds it
    // through a shared pointer and keeps it alive as long as the model itself.
    auto server = std::make_shared<SequenceServer>(fifo(sys_path), std::move(values));
    add_model([server](double, int) { server->serve(); });
}

void Board::add_device(std::string_view description) {
    GError* error = nullptr;
    const std::string text(description);
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("add device: " + message);
    }
}

void Board::add_input_device(int number, std::string_view name) {
    const std::string n = std::to_string(number);
    // Event nodes have major 13 and minors from 64 upwards: number 3 becomes 13:67.
    const std::string minor = std::to_string(64 + number);
    add_device("P: /devices/platform/" + std::string(name) + "/input/input" + n + "/event" + n +
               "\nN: input/event" + n + "\nE: DEVNAME=/dev/input/event" + n +
               "\nE: MAJOR=13\nE: MINOR=" + minor + "\nE: SUBSYSTEM=input\nA: dev=13:" + minor +
               "\n");
}

int Board::device_fd(std::string_view dev_path) {
    // The view may lack a closing null, which the C function needs.
    const std::string path(dev_path);
    const int fd = umockdev_testbed_get_dev_fd(testbed_, path.c_str());
    if (fd < 0) {
        throw std::runtime_error("no device side for " + path);
    }
    return fd;
}

void Board::feed(std::string_view dev_path, std::string_view bytes) {
    const std::string path(dev_path);
    const int fd = device_fd(dev_path);
    // One write may take only part of the bytes, so the rest is offered again until nothing is
    // left.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            fail("feed " + path);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Board::feed_at(double seconds, std::string dev_path, std::string bytes) {
    // The bytes go out once, on the first loop pass at or after `seconds`, so they can be slightly
    // late but not early. The flag sits behind a pointer because the lambda's captures are const
    // when it is called. It stays set afterwards, so a second run on the same Board does not feed
    // them again.
    auto done = std::make_shared<bool>(false);
    add_model([this, seconds, dev_path = std::move(dev_path), bytes = std::move(bytes),
               done](double now, int) {
        if (!*done && now >= seconds) {
            *done = true;
            feed(dev_path, bytes);
        }
    });
}

// Takes over the caller's reference to the handler: it is released here if attaching fails,
// otherwise in the destructor. `keep` holds whatever the handler relies on and is let go only
// after the handler is detached.
void Board::attach_ioctl(const std::string& dev_path, UMockdevIoctlBase* handler,
                         std::shared_ptr<void> keep) {
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, dev_path.c_str(), handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(handler);
        throw std::runtime_error("attach ioctl " + dev_path + ": " + message);
    }
    attached_.push_back({dev_path, handler, std::move(keep)});
}

void Board::add_model(Model model) {
    models_.push_back(std::move(model));
}

// The link lands in bin_, which comes first on the program's PATH and so hides a host program of
// the same name. An old link is unlinked first, so adding a tool twice is fine.
void Board::add_tool(std::string_view name) {
    const std::string target = std::string(SIM_TOOLS_DIR) + "/" + std::string(name);
    const std::string link = bin_ + "/" + std::string(name);
    if (::access(target.c_str(), X_OK) != 0) {
        fail("stand-in tool " + target);
    }
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        fail("symlink " + link);
    }
}

void Board::work_file(std::string_view name, std::string_view text) {
    write_file(work_ + "/" + std::string(name), text);
}

// Gives the tested binary another name in the working directory; passing the returned path to
// run() starts it through that name. Reading the ELF header follows the link, so an ARM build is
// still recognised.
std::string Board::link_tool(std::string_view name) {
    const std::string link = work_ + "/" + std::string(name);
    ::unlink(link.c_str());
    if (::symlink(boardtest_binary().c_str(), link.c_str()) != 0) {
        fail("symlink " + link);
    }
    return link;
}

void Board::block_unprovided_devices() {
    for (const std::string& node : guarded_device_nodes()) {
        const std::string path = root_ + "/dev/" + node;
        struct stat st {};
        // lstat does not follow links, so a node that is a symlink counts as provided even if its
        // target does not exist. Sockets left by an earlier run on this Board are skipped here as
        // well.
        if (::lstat(path.c_str(), &st) == 0) {
            continue; // provided by the scenario
        }
        make_parent_dirs(path);
        if (::mknod(path.c_str(), S_IFSOCK | 0600, 0) != 0) {
            fail("block " + path);
        }
    }
}

std::vector<std::string> Board::arm_launcher(const std::string& exe,
                                             const std::vector<std::string>& argv) {
    // An ARM build runs under qemu-arm. Its children (the shell and the tools) are native
    // programs: LD_PRELOAD names the preload library through $LIB, which each dynamic loader
    // expands to its own library directory, so the guest and its children both see the testbed.
    const std::string preload = root_ + "/preload";
    // canonical() resolves a link made by link_tool(), so the default lies beside the real binary:
    // /b/tool gives /b/armel-root.
    const std::string arm_root =
        env_or("SIM_ARM_ROOT", std::filesystem::canonical(exe).parent_path() / "armel-root");
    // The directory names must match what $LIB expands to after "lib/" in each loader; that lets a
    // single LD_PRELOAD text lead to a different library in the guest and in its native children.
    const std::pair<std::string, std::string> libraries[] = {
        {SIM_HOST_MULTIARCH, SIM_HOST_PRELOAD},
        {"arm-linux-gnueabi", arm_root + "/usr/lib/arm-linux-gnueabi/libumockdev-preload.so.0"},
    };
    for (const auto& [dir, library] : libraries) {
        make_dirs(preload + "/lib/" + dir);
        const std::string link = preload + "/lib/" + dir + "/libumockdev-preload.so.0";
        ::unlink(link.c_str());
        if (::symlink(library.c_str(), link.c_str()) != 0) {
            fail("symlink " + link);
        }
    }
    // -L names the prefix for the guest's loader and libraries, -E sets a variable for the guest,
    // and -0 sets the guest's argv[0] separately from the file to run, so the tool still sees the
    // name the caller chose.
    std::vector<std::string> launcher = {
        env_or("SIM_QEMU", "qemu-arm"),
        "-L",
        env_or("SIM_ARM_PREFIX", "/usr/arm-linux-gnueabi"),
        "-E",
        "LD_PRELOAD=" + preload + "/$LIB/libumockdev-preload.so.0",
        "-E",
        "LD_LIBRARY_PATH=" + arm_root + "/usr/lib/arm-linux-gnueabi",
        "-0",
        argv.empty() ? exe : argv[0],
        exe,
    };
    // argv[0] has already gone in through -0: {"t", "-v"} ends as "-0 t exe -v".
    if (!argv.empty()) {
        launcher.insert(launcher.end(), argv.begin() + 1, argv.end());
    }
    return launcher;
}

void Board::fail_syscall(SyscallMatch matches, int error) {
    faults_.push_back({std::move(matches), error});
}

void Board::watch_writes(std::string board_path, uint64_t file_offset, int length,
                         std::function<void()> on_write) {
    // The processor has four address registers, DR0 to DR3, and watch i uses register i.
    if (watches_.size() == 4) {
        throw std::invalid_argument("at most four write watches");
    }
    // The tracer compares this with the paths in /proc/PID/maps, where links are resolved, so the
    // path is made canonical. The file must therefore exist before the watch is set.
    watches_.push_back({std::filesystem::canonical(host_path(board_path)).string(), file_offset,
                        length, std::move(on_write)});
}

// Runs the tool under ptrace: it steps from system call to system call until every fault has
// been dealt and every watch armed, then lets the tool run and stops it only at watched stores,
// which the processor's debug registers catch.
class Board::Tracer {
  public:
    // Faults and watches are borrowed from the Board, while used_ and armed_ start afresh, so
    // every run deals each fault again.
    Tracer(pid_t pid, std::vector<SyscallFault>& faults, std::vector<Watch>& watches)
        : pid_(pid), faults_(faults), watches_(watches), used_(faults.size(), false),
          armed_(watches.size(), false) {}

    // The tool has just stopped after its exec.
    void start() {
        ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        resume(0);
    }

    void on_stop(int status) {
        const int signal = WSTOPSIG(status);
        // PTRACE_O_TRACESYSGOOD, set in start(), adds 0x80 to the signal at system call stops. A
        // bare SIGTRAP is therefore taken as a debug register hit and is not passed on to the
        // tool.
        if (signal == (SIGTRAP | 0x80)) {
            on_syscall();
            resume(0);
        } else if (signal == SIGTRAP) {
            on_watch();
            resume(0);
        } else {
            // Other signals are meant for the tool and are delivered as it goes on; resuming with
            // 0 would swallow them.
            resume(signal);
        }
    }

  private:
#if defined(__x86_64__)
    // PTRACE_POKEUSER and PTRACE_PEEKUSER address a register by its offset in struct user: n = 7
    // lies 56 bytes after DR0.
    static size_t debug_register(size_t n) {
        return offsetof(struct user, u_debugreg) + n * sizeof(user::u_debugreg[0]);
    }

    void on_syscall() {
        // Entry and exit of a call stop in the same way, so a flag tells them apart by turns. It
        // stays right only if no stop is missed, which is why resume() keeps stepping while a call
        // is under way.
        entering_ = !entering_;
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs);
        if (entering_) {
            // The kernel's argument order on x86-64; the fourth is in r10, not in rcx as for
            // ordinary functions.
            const unsigned long args[6] = {regs.rdi, regs.rsi, regs.rdx,
                                           regs.r10, regs.r8,  regs.r9};
            for (size_t i = 0; i < faults_.size(); ++i) {
                // The first unused fault that matches takes the call, and each is used once:
                // adding the same fault twice fails the first two matching calls.
                if (!used_[i] && faults_[i].matches(pid_, static_cast<long>(regs.orig_rax), args)) {
                    used_[i] = true;
                    failing_ = faults_[i].error;
                    regs.orig_rax = static_cast<unsigned long>(-1); // the call is not made
                    ::ptrace(PTRACE_SETREGS, pid_, nullptr, &regs);
                    return;
                }
            }
        } else if (failing_ != 0) {
            // The kernel reports an error as its negated number in rax: 5 becomes -5, which the C
            // library turns into -1 with errno 5. This has to wait for the exit stop, since the
            // kernel sets rax itself for the skipped call.
            regs.rax = static_cast<unsigned long>(-static_cast<long>(failing_));
            ::ptrace(PTRACE_SETREGS, pid_, nullptr, &regs);
            failing_ = 0;
        } else if (regs.orig_rax == SYS_mmap) {
            // Only at the exit of mmap does the new mapping appear in the maps file.
            arm_watches();
        }
    }

    // Sets a debug register for each watch whose part of its file the tool now has mapped.
    void arm_watches() {
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        unsigned long dr7 = 0;
        for (std::string line; std::getline(maps, line);) {
            unsigned long start = 0, end = 0, offset = 0;
            char perms[8] = {};
            int path_at = 0;
            // Fields read with %*s, and %n itself, do not add to the count, so a full line yields
            // 4. %n records where the path begins.
            if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms,
                            &offset, &path_at) < 4 ||
                path_at == 0) {
                continue;
            }
            const std::string path = line.substr(static_cast<size_t>(path_at));
            for (size_t i = 0; i < watches_.size(); ++i) {
                const Watch& w = watches_[i];
                // The watched bytes must lie wholly within this one mapping. A watch that is armed
                // stays on the first address found, even if the file is mapped again.
                if (armed_[i] || path != w.file || w.file_offset < offset ||
                    w.file_offset + w.length > offset + (end - start)) {
                    continue;
                }
                // With a mapping at 0x7000 that starts at file offset 0x1000, a watch at offset
                // 0x1010 gets address 0x7010.
                const unsigned long address = start + (w.file_offset - offset);
                ::ptrace(PTRACE_POKEUSER, pid_, debug_register(i), address);
                armed_[i] = true;
            }
        }
        // DR7 is written as a whole, so the bits of watches armed earlier have to be set again
        // each time.
        for (size_t i = 0; i < watches_.size(); ++i) {
            if (armed_[i]) {
                // The register encodes lengths of 1, 2, 4 and 8 bytes as 0, 1, 3 and 2. Watch 1
                // with length 4 sets bit 2, bit 20 and 3 << 22, together 0xd00004.
                const unsigned long length_bits = watches_[i].length == 8   ? 2
                                                  : watches_[i].length == 4 ? 3
                                                  : watches_[i].length == 2 ? 1
                                                                            : 0;
                // Local enable, break on data writes, the watch's length.
                dr7 |= 1ul << (2 * i) | 1ul << (16 + 4 * i) | length_bits << (18 + 4 * i);
            }
        }
        ::ptrace(PTRACE_POKEUSER, pid_, debug_register(7), dr7);
    }

    void on_watch() {
        // The low four bits of DR6 tell which watches were hit. A data breakpoint traps after the
        // store, so on_write finds the new value in place while the tool stands still. Clearing
        // the register afterwards keeps this hit from being read again at a later stop.
        const unsigned long dr6 =
            static_cast<unsigned long>(::ptrace(PTRACE_PEEKUSER, pid_, debug_register(6), nullptr));
        for (size_t i = 0; i < watches_.size(); ++i) {
            if (dr6 & (1ul << i)) {
                watches_[i].on_write();
            }
        }
        ::ptrace(PTRACE_POKEUSER, pid_, debug_register(6), 0ul);
    }
#else
    void on_syscall() {
        // On other processors a traced run ends with this exception at its first system call stop.
        throw std::runtime_error("faults and watches need an x86-64 simulator");
    }
    void on_watch() {}
#endif

    // Steps from call to call while anything is left to do there; runs freely after that.
    void resume(int signal) {
        // A call that was entered must also be seen leaving, both to keep entering_ in step and to
        // put in a pending error. Once every fault is used and every watch armed, the tool is no
        // longer stopped at its calls and runs at nearly full speed.
        bool stepping = failing_ != 0 || entering_;
        for (size_t i = 0; i < used_.size(); ++i) {
            stepping = stepping || !used_[i];
        }
        for (size_t i = 0; i < armed_.size(); ++i) {
            stepping = stepping || !armed_[i];
        }
        ::ptrace(stepping ? PTRACE_SYSCALL : PTRACE_CONT, pid_, nullptr,
                 static_cast<uintptr_t>(signal));
    }

    pid_t pid_;
    std::vector<SyscallFault>& faults_;
    std::vector<Watch>& watches_;
    std::vector<bool> used_;
    std::vector<bool> armed_;
    bool entering_ = false;
    int failing_ = 0;
};

Result Board::run_tool(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{boardtest_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv[0], argv, options);
}

Result Board::run(const std::string& program, const std::vector<std::string>& argv,
                  const RunOptions& options) {
    block_unprovided_devices();

    std::vector<std::string> env_text = {
        "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
        "UMOCKDEV_DIR=" + root_,
        "LC_ALL=C",
        // The touchscreen library's calibration is the board's, never the host's /etc/pointercal.
        "TSLIB_CALIBFILE=" + root_ + "/etc/pointercal",
    };
    const bool traced = !faults_.empty() || !watches_.empty();
    if (traced) {
        // A tool built with AddressSanitizer cannot check for leaks while it is traced: the
        // check stops the process with ptrace itself.
        env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    for (const auto& [name, value] : options.environment) {
        env_text.push_back(name + "=" + value);
    }
    std::string exe = program.empty() ? boardtest_binary() : program;
    std::vector<std::string> argv_text = argv;
    if (elf_kind(exe).machine == elf_machine_arm) {
        argv_text = arm_launcher(exe, argv);
        // The launcher is now the program to execute, with the tool among its arguments.
        exe = find_program(argv_text[0]);
    } else {
        // Only a native build is preloaded this way; for an ARM build the variable is set for the
        // guest by the launcher, and qemu itself runs without it.
        env_text.push_back("LD_PRELOAD=libumockdev-preload.so.0");
    }

    std::vector<char*> env = c_strings(env_text);
    std::vector<char*> args = c_strings(argv_text);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // With O_CLOEXEC the tool keeps only the copies made by dup2, which do not inherit the flag,
    // so a pipe ends when the last process using it as output has gone.
    if (!options.pass_through &&
        (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        fail("pipe");
    }

    const std::string out_file = root_ + "/stdout";
    Result result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, hence setsid. Both branches also
        // make the child the leader of its own process group, which the kill after the loop relies
        // on.
        if (options.terminal >= 0) {
            ::setsid();
            ::ioctl(options.terminal, TIOCSCTTY, 0);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                ::dup2(options.terminal, fd);
            }
        } else {
            ::setpgid(0, 0);
            const int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, STDIN_FILENO);
        }
        if (options.out_to_file) {
            const int file = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(file, STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
        } else if (!options.pass_through) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
        }
        // Exit codes 126 and 127 stand for a failed chdir and a failed exec, and reach the caller
        // as the run's status. _exit keeps the child from running the parent's exit handlers or
        // flushing its buffers a second time.
        if (::chdir(work_.c_str()) != 0) {
            ::_exit(126);
        }
        if (traced) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        }
        ::execve(exe.c_str(), args.data(), env.data());
        ::_exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first. With a
    // terminal, setsid in the child does this.
    if (options.terminal < 0) {
        ::setpgid(pid, pid);
    }
    std::unique_ptr<Tracer> tracer;
    bool exited = false;
    int wait_status = 0;
    if (traced) {
        // The tool stops right after its exec, before it runs anything.
        if (::waitpid(pid, &wait_status, 0) == pid && WIFSTOPPED(wait_status)) {
            tracer = std::make_unique<Tracer>(pid, faults_, watches_);
            tracer->start();
        } else {
            // The child ended before its exec. Its status is already in wait_status, so the loop
            // only has to drain the pipes.
            exited = true;
        }
    }

    std::vector<pollfd> fds;
    if (!options.pass_through) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // The parent's copies of the writing ends are closed first; otherwise the reads below
        // would never see the end of the output.
        fds = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    }
    bool busy = false;
    auto open_pipes = [&fds] {
        for (const pollfd& p : fds) {
            if (p.fd >= 0) {
                return true;
            }
        }
        return false;
    };
    // Goes on until the tool has ended and both pipes are closed. A grandchild that still holds a
    // pipe thus keeps the run going, up to the time limit.
    while (!exited || open_pipes()) {
        const double left = options.time_limit - seconds_since(start);
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        // A traced tool waits for us at each stop: then look again at once.
        const int pause_ms = busy ? 0 : 2;
        busy = false;
        if (!fds.empty()) {
            ::poll(fds.data(), fds.size(), pause_ms);
        } else if (pause_ms > 0) {
            ::usleep(2'000);
        }
        const double now = seconds_since(start);
        // Models run on this thread, so one that blocks would hold up the output, the time limit
        // and a traced tool.
        for (const Model& model : models_) {
            model(now, pid);
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and open_pipes() and the final clean-up skip
                // them too.
                fds[i].fd = -1;
                continue;
            }
            if (i == 0) {
                result.out.append(buffer, static_cast<size_t>(n));
                // The offset is taken after the append, so it marks the end of this read's bytes,
                // as time_of() expects.
                result.out_arrivals.emplace_back(result.out.size(), seconds_since(start));
            } else {
                result.err.append(buffer, static_cast<size_t>(n));
            }
        }
        if (!exited && ::waitpid(pid, &wait_status, WNOHANG) == pid) {
            // A stop is not an end: the tracer deals with it and lets the tool go on, and the next
            // pass starts without a pause.
            if (tracer && WIFSTOPPED(wait_status)) {
                tracer->on_stop(wait_status);
                busy = true;
                continue;
            }
            exited = true;
            result.seconds = seconds_since(start);
        }
    }
    // Whatever the run left behind (a timed-out tool, a stray grandchild) goes with it.
    ::kill(-pid, SIGKILL);
    // Only a run over its time limit gets here unreaped; the SIGKILL just sent lets this wait
    // return.
    if (!exited) {
        ::waitpid(pid, &wait_status, 0);
        result.seconds = seconds_since(start);
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    if (options.out_to_file) {
        result.out = contents("/stdout");
    }
    // A death by signal is reported in the shell's manner: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

// The record is two time words, a 2-byte type, a 2-byte code and a 4-byte value: 4 + 4 + 8 = 16
// bytes, or 8 + 8 + 8 = 24.
size_t input_event_size() {
    // The ELF class says whether the tool was built for a 32-bit or a 64-bit machine.
    return elf_kind(boardtest_binary()).word_class == 1 ? 16 : 24;
}

std::string input_event(uint16_t type, uint16_t code, int32_t value, uint32_t sec, uint32_t usec) {
    std::string record;
    // Appends the low `bytes` bytes of v, lowest first: 0x0102 in two bytes becomes 02 01.
    auto put = [&record](uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            record.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    };
    // The time words follow the tool's word size, not the simulator's, so a 32-bit tool under a
    // 64-bit simulator still reads whole records.
    const size_t time_word = input_event_size() == 16 ? 4 : 8;
    put(sec, time_word);
    put(usec, time_word);
    put(type, 2);
    put(code, 2);
    put(static_cast<uint32_t>(value), 4);
    return record;
}

// The environment is read on each call and wins over the built-in default; an empty value counts
// as unset.
std::string boardtest_binary() {
    const char* chosen = std::getenv("BOARDTEST_BINARY");
    return chosen && *chosen ? chosen : BOARDTEST_DEFAULT_BINARY;
}

} // namespace sim
