#include "console.hpp"

#include "board.hpp"
#include "files.hpp"
#include "healthy.hpp"
#include "paths.hpp"

#include <base/io.hpp>
#include <base/proc.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/input.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

using io::Fd;

// A pty: the master side, kept here, and the name of the terminal side.
struct Pty {
    Fd master;
    std::string terminal;

    Pty() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
            fail("pty");
        }
        const char* name = ::ptsname(master.get());
        if (!name) {
            fail("ptsname");
        }
        terminal = name;
    }

    // The terminal side, opened without becoming our controlling terminal.
    int open_terminal() const {
        const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            fail("open " + terminal);
        }
        return fd;
    }

    // True while some program holds the terminal side open.
    bool attended() const {
        pollfd p{master.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    }

    // Waits until some program opens the terminal side, or a stop is asked for; false for the
    // stop. A master tells of no opening (only of the last close), so the wait is on the
    // kernel's notice that the node was opened, with the stop signals let in only while it
    // sleeps; a kernel without inotify (before 2.6.13) is asked every 20 ms instead.
    bool wait_attended() const {
        const Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch.ok() || ::inotify_add_watch(watch.get(), terminal.c_str(), IN_OPEN) < 0) {
            while (!stop_requested && !attended()) {
                ::usleep(20'000);
            }
            return !stop_requested;
        }
        sigset_t stops, before;
        ::sigemptyset(&stops);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            ::sigaddset(&stops, signal);
        }
        ::sigprocmask(SIG_BLOCK, &stops, &before);
        // Watched before the first look: an opening in between is still told.
        while (!stop_requested && !attended()) {
            pollfd p{watch.get(), POLLIN, 0};
            ::ppoll(&p, 1, nullptr, &before);
            char notices[4096];
            while (::read(watch.get(), notices, sizeof notices) > 0) {
            }
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return !stop_requested;
    }
};

// Moves bytes one way between two pty masters; what the far side cannot take yet waits.
class Pipe {
  public:
    Pipe(int from, int to) : from_(from), to_(to) {}

    // `deliver` false: whatever arrives is dropped, as a UART's output with nobody listening.
    void pump(bool deliver) {
        char buffer[4096];
        for (ssize_t n;
             pending_.size() < 65536 && (n = ::read(from_, buffer, sizeof buffer)) > 0;) {
            if (deliver) {
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
        if (!deliver) {
            pending_.clear();
        }
        while (!pending_.empty()) {
            const ssize_t n = ::write(to_, pending_.data(), pending_.size());
            if (n <= 0) {
                break;
            }
            pending_.erase(0, static_cast<size_t>(n));
        }
    }

  private:
    int from_;
    int to_;
    std::string pending_;
};

// Drops whatever waits unread on the program's side of a pty-backed device node, as a device
// that a program opens shows it nothing from before.
void drop_unread(const std::string& host_node) {
    const int fd = ::open(host_node.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcflush(fd, TCIFLUSH);
        ::close(fd);
    }
}

// Writes what the device side of a node can take; a device talking to nobody loses the rest.
void send(int device, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(device, bytes.data(), bytes.size());
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Ends every process of a session: the shell, whatever runs in its jobs' process groups.
void kill_session(pid_t session) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        base::Process process;
        if (base::read_process(pid, process) && process.session == session) {
            ::kill(pid, SIGKILL);
        }
    }
}

// The session on the console: the boot text, then a login prompt (again on an empty line) and,
// once root logs in, a login shell; when the shell ends, the login prompt comes back. Root is
// the board's only user and has no password; any other name is refused. Like a getty, the loop
// ignores the terminal's job-control signals (a ^C, ^\ or ^Z on the line, a break); the login
// shell gets them back, so that a ^C interrupts its command.
constexpr const char* session_script = R"(
cat <<'EOF'

U-Boot 1.3.2 (simulated board)
DRAM:  128 MB
Starting kernel ...

Linux version 2.6.24-simboard (boardtest@simboard) (gcc version 12.2.0) #1 PREEMPT
CPU: ARM920T [41129200] revision 0 (ARMv4T), cr=c0007177
Machine: Simulated handset board
Kernel command line: console=ttySAC2,115200 rootfstype=jffs2 root=/dev/mtdblock4
s3c2440-uart.2: ttySAC2 at MMIO 0x50008000 (irq = 76) is a S3C2440
VFS: Mounted root (jffs2 filesystem).
Freeing init memory: 132K
EOF
trap '' INT QUIT TSTP
while :; do
    printf '\nsimboard login: '
    IFS= read -r user || { sleep 1; continue; }
    [ -n "$user" ] || continue
    if [ "$user" != root ]; then
        printf 'Login incorrect\n'
        continue
    fi
    printf 'Last login: never\n'
    (trap - INT QUIT TSTP; exec sh -il)
done
)";

// A dmesg that keeps the console quiet: it takes the options a farm sends (dmesg -n 1) and
// prints the boot lines.
constexpr const char* dmesg_script = R"(#!/bin/sh
case "$*" in
*-n*|*-D*|*-E*|*-c*|*-C*) exit 0 ;;
esac
echo '[    0.000000] Linux version 2.6.24-simboard (boardtest@simboard) (gcc version 12.2.0) #1 PREEMPT'
echo '[    0.000000] Machine: Simulated handset board'
)";

// What the board's /etc holds: its users, its name and the login shell's settings.
constexpr std::pair<const char*, const char*> etc_files[] = {
    {"passwd", "root:x:0:0:root:/root:/bin/sh\n"
               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"},
    {"group", "root:x:0:\nnogroup:x:65534:\n"},
    {"hostname", "simboard\n"},
    {"profile", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                "PS1='root@simboard:~# '\n"
                "export PATH PS1\n"},
};

// The host users of a console, its own: the board's shell runs as one (root inside its
// sandbox, nobody outside), the relay of its ioctl requests as the other. They are made from
// simboard's process id, so that no other console, and no account of the host, shares them:
// the sandbox's process limit counts the board's processes only.
constexpr uid_t console_users_base = 2'000'000'000;
const uid_t board_user = console_users_base + 2 * static_cast<uid_t>(::getpid());
const gid_t board_group = board_user;
const uid_t relay_user = board_user + 1;

// The sandbox's bounds: its processes (all of them: the shell, its jobs, bwrap's own), the
// address space of each, the size of any file it writes, and the size of each of its writable
// places (the folders below are tmpfs of that size; the board's attributes and nodes are files
// the sandbox cannot make more of, each bounded by the file size).
constexpr int sandbox_processes = 128;
constexpr unsigned long long sandbox_address_space = 1ull << 30;
constexpr unsigned long long sandbox_file_size = 16ull << 20;
constexpr unsigned long long sandbox_folder_size = 64ull << 20;

// The attributes the board's programs may write, as a real board's drivers allow; every other
// attribute is read-only, as a real board's sysfs has it (the battery's voltage, the backlight's
// actual brightness), so that no job changes what a later job reads.
constexpr const char* writable_attributes[] = {
    paths::led_red,  paths::led_blue, paths::led_orange,  paths::vibrator,
    paths::bt_power, paths::bt_reset, paths::rtc_settime, paths::gps_power,
};

// What the testbed holds for the console: bin/ (the board's programs), etc/, and owner (the
// simboard process serving it, so that the next start can clean up after a killed one).
std::string console_dir(const Board& board) {
    return board.root() + "/console";
}

// The programs on the console's search path, as installed on a board: boardtest and a link
// per test, boardrun beside them (it looks for boardtest beside its own file), the board's
// stand-in tools and dmesg. Copies, since nothing of the host's build is seen inside.
void install_programs(const Board& board, const ConsoleOptions& options) {
    namespace fs = std::filesystem;
    const std::string bin = console_dir(board) + "/bin";
    make_dirs(bin);
    const auto copy = [](const fs::path& from, const fs::path& to) {
        fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
    };
    copy(boardtest_binary(), bin + "/boardtest");
    std::istringstream names(SIM_TEST_NAMES);
    for (std::string name; names >> name;) {
        replace_link("boardtest", bin + "/" + name);
    }
    if (!options.boardrun.empty()) {
        copy(options.boardrun, bin + "/boardrun");
    }
    for (const auto& tool : fs::directory_iterator(board.root() + "/bin")) {
        copy(tool.path(), bin + "/" + tool.path().filename().string());
    }
    const std::string dmesg = bin + "/dmesg";
    write_file(dmesg, dmesg_script);
    if (::chmod(dmesg.c_str(), 0755) != 0) {
        fail("chmod " + dmesg);
    }
}

// What the board's /etc shows of the host's, read-only: which program each of Debian's
// alternatives is (awk, say) and the dynamic loader's cache; nothing that could be a secret.
constexpr const char* host_etc[] = {"/etc/alternatives", "/etc/ld.so.cache"};

void write_etc(const Board& board) {
    const std::string etc = console_dir(board) + "/etc";
    make_dirs(etc);
    for (const auto& [name, text] : etc_files) {
        write_file(etc + "/" + name, text);
    }
    // Places for the host's entries.
    for (const char* path : host_etc) {
        struct stat st {};
        if (::stat(path, &st) == 0) {
            const std::string place = console_dir(board) + path;
            S_ISDIR(st.st_mode) ? make_dirs(place) : write_file(place, "");
        }
    }
    // The touch panel's calibration, when the board has one.
    const std::string calibration = board.host_path("/etc/pointercal");
    if (::access(calibration.c_str(), R_OK) == 0) {
        write_file(etc + "/pointercal", read_file(calibration));
    }
}

// The host's device nodes that bwrap mounts into the board's /dev, beside the board's own.
constexpr const char* host_nodes[] = {"null", "zero", "full", "random", "urandom"};

// Places in the board's /dev for what bwrap mounts there, made here so that the shell needs no
// right to change the folder.
void add_dev_mount_points(const Board& board) {
    const std::string dev = board.host_path("/dev/");
    for (const char* node : host_nodes) {
        write_file(dev + node, "");
    }
    make_dirs(dev + "pts");
    // Shared memory is the board's, on the testbed's disk: one folder whichever way it is found.
    make_dirs(dev + "shm");
    if (::chown((dev + "shm").c_str(), board_user, board_group) != 0 ||
        ::chmod((dev + "shm").c_str(), 01777) != 0) {
        fail("chown " + dev + "shm");
    }
    replace_link("/proc/self/fd", dev + "fd");
    const char* streams[] = {"stdin", "stdout", "stderr"};
    for (int fd = 0; fd < 3; ++fd) {
        replace_link("/proc/self/fd/" + std::to_string(fd), dev + streams[fd]);
    }
}

// Gives `user` every file below `dir` that `give` picks (files standing in for nodes,
// umockdev's sockets) and the pty behind each linked node; returns those ptys. Folders stay
// root's: the shell can change none of the folders that simboard's servers work in.
template <class Pick>
std::vector<std::string> hand_over_files(const std::string& dir, uid_t user, Pick give) {
    namespace fs = std::filesystem;
    std::vector<std::string> ptys;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string path = entry.path();
        if (entry.is_symlink()) {
            const std::string target = fs::read_symlink(entry.path());
            if (target.rfind("/dev/pts/", 0) == 0) {
                if (::chown(target.c_str(), user, user) != 0) {
                    fail("chown " + target);
                }
                ptys.push_back(target);
            }
        } else if (!entry.is_directory() && give(path) &&
                   ::lchown(path.c_str(), user, user) != 0) {
            fail("chown " + path);
        }
    }
    return ptys;
}

// The shell's home, the board's working folder: the sandbox's user owns all of it.
void hand_over_tree(const std::string& dir) {
    if (::chown(dir.c_str(), board_user, board_group) != 0) {
        fail("chown " + dir);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (::lchown(entry.path().c_str(), board_user, board_group) != 0) {
            fail("chown " + entry.path().string());
        }
    }
}

// Run as root in a private mount namespace: shows each shared folder (its count first, then
// the folders) in the testbed's shares/, puts the board's writable folders (its shared memory,
// and home/, a copy of the working folder) on tmpfs of a bounded size owned by the board's
// user, shows the testbed at /tmp, then runs the rest.
constexpr const char* enter_sandbox = R"(root=$1 user=$2 size=$3 n=$4
shift 4
i=0
while [ "$i" -lt "$n" ]; do
    mount --bind "$1" "$root/shares/$i" || exit 125
    shift
    i=$((i + 1))
done
mount -t tmpfs -o "size=$size,mode=1777,uid=$user,gid=$user" tmpfs "$root/dev/shm" &&
mount -t tmpfs -o "size=$size,mode=0755,uid=$user,gid=$user" tmpfs "$root/home" &&
cp -a "$root/work/." "$root/home/" &&
mount --rbind "$root" /tmp && exec "$@")";

// The command that runs `program` in the board's sandbox. A private mount namespace, made as
// root, shows the testbed (and the shared folders in it) at /tmp, where the unprivileged user
// reaches it whatever folders lie above it on the host; prlimit bounds the sandbox's processes,
// their address space and the files they write; setpriv drops to the board's user, and bwrap
// builds the board's namespaces (user, mount, PID, IPC, UTS, network, cgroup) and file system
// around the program. `ptys`: the host ptys that the board's nodes link to, and the shell's
// terminal.
std::vector<std::string> sandbox_command(const Board& board, const std::vector<std::string>& ptys,
                                         const std::vector<std::string>& shares,
                                         const std::vector<std::string>& program) {
    const std::string uid = std::to_string(board_user);
    const std::string gid = std::to_string(board_group);
    const std::string mib = std::to_string(1 << 20);
    const std::string folder_size = std::to_string(sandbox_folder_size);
    // The command's words stay grouped by option.
    // clang-format off
    std::vector<std::string> argv = {
        "env", "-u", "LD_PRELOAD", "unshare", "--mount", "--propagation", "private", "--",
        "sh", "-c", enter_sandbox, "sh", std::filesystem::absolute(board.root()), uid,
        folder_size, std::to_string(shares.size()),
    };
    argv.insert(argv.end(), shares.begin(), shares.end());
    argv.insert(argv.end(), {
        "prlimit", "--nproc=" + std::to_string(sandbox_processes),
        "--as=" + std::to_string(sandbox_address_space),
        "--fsize=" + std::to_string(sandbox_file_size), "--",
        "setpriv", "--reuid", uid, "--regid", gid, "--clear-groups", "--inh-caps=-all",
        "bwrap", "--unshare-all", "--unshare-user", "--uid", "0", "--gid", "0",
        "--die-with-parent", "--hostname", "simboard", "--clearenv",
        "--setenv", "PATH", "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "--setenv", "HOME", "/root", "--setenv", "USER", "root", "--setenv", "LOGNAME", "root",
        "--setenv", "SHELL", "/bin/sh", "--setenv", "TERM", "vt100", "--setenv", "LC_ALL", "C",
        "--setenv", "LD_PRELOAD", "libumockdev-preload.so.0",
        "--setenv", "UMOCKDEV_DIR", "/run/umockdev",
        "--setenv", "TSLIB_CALIBFILE", "/etc/pointercal",
        "--ro-bind", "/usr", "/usr",
    });
    // The host's /bin, /lib, ... as they are: links into /usr, or folders shown read-only.
    for (const char* dir : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        const std::string path = std::string("/") + dir;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            argv.insert(argv.end(), {"--symlink", std::filesystem::read_symlink(path), path});
        } else if (S_ISDIR(st.st_mode)) {
            argv.insert(argv.end(), {"--ro-bind", path, path});
        }
    }
    argv.insert(argv.end(), {
        "--size", mib, "--tmpfs", "/usr/local",
        "--ro-bind", "/tmp/console/bin", "/usr/local/bin",
        "--ro-bind", "/tmp/console/etc", "/etc",
    });
    for (const char* path : host_etc) {
        if (::access(path, F_OK) == 0) {
            argv.insert(argv.end(), {"--ro-bind", path, path});
        }
    }
    argv.insert(argv.end(), {
        "--proc", "/proc",
        "--size", mib, "--tmpfs", "/run",
    });
    // The board's /sys and /dev, twice: where programs look, and where umockdev's preload
    // library finds them (UMOCKDEV_DIR), so that both show the same nodes.
    for (const std::string top : {"", "/run/umockdev"}) {
        argv.insert(argv.end(), {"--bind", "/tmp/sys", top + "/sys",
                                 "--bind", "/tmp/dev", top + "/dev"});
        for (const char* node : host_nodes) {
            const std::string path = std::string("/dev/") + node;
            argv.insert(argv.end(), {"--dev-bind", path, top + path});
        }
        argv.insert(argv.end(), {"--size", mib, "--tmpfs", top + "/dev/pts"});
        for (const std::string& pty : ptys) {
            argv.insert(argv.end(), {"--dev-bind", pty, top + pty});
        }
    }
    argv.insert(argv.end(), {
        "--ro-bind", "/tmp/relay", "/run/umockdev/ioctl",
        "--bind", "/tmp/home", "/root",
        "--size", folder_size, "--tmpfs", "/tmp",
    });
    for (size_t i = 0; i < shares.size(); ++i) {
        argv.insert(argv.end(), {"--ro-bind", "/tmp/shares/" + std::to_string(i), shares[i]});
    }
    argv.insert(argv.end(), {"--remount-ro", "/", "--chdir", "/root"});
    argv.insert(argv.end(), program.begin(), program.end());
    // clang-format on
    return argv;
}

// Runs a program to its end; its exit status, or 128 + the signal that ended it.
int run_to_end(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return 127;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The claim of a console's link, held while the console lives: an abstract UNIX socket named
// after the link's full path, which the kernel lets go when simboard ends, however it ends.
class ConsoleClaim {
  public:
    explicit ConsoleClaim(const std::string& link) {
        namespace fs = std::filesystem;
        const fs::path path =
            fs::weakly_canonical(fs::absolute(link).parent_path()) / fs::path(link).filename();
        // FNV-1a: the same name for the same path in every build of simboard.
        uint64_t hash = 1469598103934665603ull;
        for (const char c : path.string()) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        char name[64];
        const int length = std::snprintf(name, sizeof name, "simboard-console-%016llx",
                                         static_cast<unsigned long long>(hash));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name, static_cast<size_t>(length));
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        if (!socket_.ok() ||
            ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
            if (errno == EADDRINUSE) {
                throw std::runtime_error(link + " is the console of a simboard that still runs");
            }
            fail("claim " + link);
        }
    }

  private:
    Fd socket_;
};

// The relay of the board's ioctl requests (simboard-ioctl-relay), as the relay's user: it makes
// the sockets the sandbox sees (relay/) in front of umockdev's (ioctl/), and is started again
// when it ends, so that nothing a program sends it can end simboard or the board's ioctls.
class IoctlRelay {
  public:
    // The program is opened here, as root: the relay's user may not reach it through its path
    // (a checkout in a private folder, such as root's home).
    explicit IoctlRelay(const Board& board)
        : root_(board.root()), program_(::open(SIM_IOCTL_RELAY, O_RDONLY | O_CLOEXEC)) {
        if (!program_.ok()) {
            fail(std::string("open ") + SIM_IOCTL_RELAY);
        }
        start();
    }
    IoctlRelay(const IoctlRelay&) = delete;
    IoctlRelay& operator=(const IoctlRelay&) = delete;
    ~IoctlRelay() {
        stop();
    }

    // Starts the relay again when it has ended (at most once a second).
    void keep_up(double now) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
        }
        if (pid_ < 0 && now >= next_start_) {
            next_start_ = now + 1;
            start();
        }
    }

  private:
    void start() {
        const char* argv[] = {SIM_IOCTL_RELAY, "ioctl", "relay", nullptr};
        const rlimit processes{64, 64};
        const pid_t pid = ::fork();
        if (pid < 0) {
            return;
        }
        if (pid == 0) {
            // Only system calls between the fork and the exec: simboard has threads.
            if (::chdir(root_.c_str()) == 0 && ::setgroups(0, nullptr) == 0 &&
                ::setresgid(relay_user, relay_user, relay_user) == 0 &&
                ::setrlimit(RLIMIT_NPROC, &processes) == 0 &&
                ::setresuid(relay_user, relay_user, relay_user) == 0) {
                ::fexecve(program_.get(), const_cast<char* const*>(argv), environ);
            }
            ::_exit(127);
        }
        pid_ = pid;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    std::string root_;
    Fd program_;
    pid_t pid_ = -1;
    double next_start_ = 0;
};

// Keys pressed again and again: every `period` seconds each key goes down and, a tenth of a
// second later, up; what nobody read of the last press is dropped first.
Board::Model key_presses(Board& board, double period) {
    struct Key {
        std::string node;
        std::string host_node;
        uint16_t code;
    };
    auto keys = std::make_shared<std::vector<Key>>();
    for (const auto& [node, code] :
         {std::pair{paths::key911, KEY_PHONE}, std::pair{paths::keypower, KEY_POWER}}) {
        keys->push_back({node, board.host_path(node), static_cast<uint16_t>(code)});
    }
    auto next = std::make_shared<double>(period);
    auto released = std::make_shared<bool>(true);
    return [&board, keys, next, released, period](double now, int) {
        if (!*released && now >= *next - period + 0.1) {
            for (const Key& key : *keys) {
                send(board.device_fd(key.node), key_release(key.code));
            }
            *released = true;
        }
        if (now >= *next) {
            for (const Key& key : *keys) {
                drop_unread(key.host_node);
                send(board.device_fd(key.node), key_press(key.code));
            }
            *released = false;
            *next = now + period;
        }
    };
}

} // namespace

const std::vector<ConsoleBoard>& console_boards() {
    static const std::vector<ConsoleBoard> scenarios = {
        {"healthy", "every device present and working"},
        {"no-backlight", "the backlight's brightness attribute is missing"},
        {"flat-battery", "the battery reads 3050 mV"},
    };
    return scenarios;
}

void apply_board_scenario(Board& board, const std::string& name) {
    if (name == "healthy") {
        return;
    }
    if (name == "no-backlight") {
        board.break_node(paths::backlight, Fault::missing);
        return;
    }
    if (name == "flat-battery") {
        board.attribute(paths::battery_voltage, "3050\n");
        return;
    }
    std::string known;
    for (const ConsoleBoard& s : console_boards()) {
        known += std::string(known.empty() ? "" : ", ") + s.name;
    }
    throw std::invalid_argument("unknown scenario " + name + " (known: " + known + ")");
}

std::string boardrun_binary() {
    const char* chosen = std::getenv("BOARDRUN_BINARY");
    if (chosen && *chosen) {
        return chosen;
    }
    const std::string built = BOARDRUN_DEFAULT_BINARY;
    return !built.empty() && ::access(built.c_str(), X_OK) == 0 ? built : "";
}

namespace {

// The board the console serves: the healthy board in its scenario, with the programs, the
// sandbox's files handed to its users, and the sandbox tried once. Gives the terminals the
// sandbox may open.
std::vector<std::string> prepare_board(Board& board, const ConsoleOptions& options) {
    make_healthy(board, true);
    apply_board_scenario(board, options.scenario);
    install_programs(board, options);
    write_etc(board);
    add_dev_mount_points(board);
    // umockdev keeps its folder private: the sandbox's user may pass through it.
    if (::chmod(board.root().c_str(), 0711) != 0) {
        fail("chmod " + board.root());
    }
    std::vector<std::string> writable;
    for (const char* attribute : writable_attributes) {
        writable.push_back(board.host_path(attribute));
    }
    hand_over_files(board.host_path("/sys"), board_user, [&writable](const std::string& path) {
        return std::find(writable.begin(), writable.end(), path) != writable.end();
    });
    std::vector<std::string> ptys =
        hand_over_files(board.host_path("/dev"), board_user, [](const std::string&) {
            return true;
        });
    // umockdev's sockets are the relay's to reach; the sandbox sees only the relay's.
    hand_over_files(board.host_path("/ioctl"), relay_user, [](const std::string&) {
        return true;
    });
    make_dirs(board.root() + "/relay");
    if (::chown((board.root() + "/relay").c_str(), relay_user, relay_user) != 0) {
        fail("chown " + board.root() + "/relay");
    }
    hand_over_tree(board.work_dir());
    make_dirs(board.root() + "/home");
    for (size_t i = 0; i < options.shares.size(); ++i) {
        make_dirs(board.root() + "/shares/" + std::to_string(i));
    }
    // The sandbox must work on this machine before a farm is told that there is a console.
    if (run_to_end(sandbox_command(board, {}, options.shares, {"/bin/true"})) != 0) {
        throw std::runtime_error("the console's sandbox (bwrap as uid " +
                                 std::to_string(board_user) + ") cannot start here");
    }
    return ptys;
}

// The board's sessions, one after another until simboard is stopped, with the line pumped to
// and from the shell's terminal and the device models' turns.
void run_sessions(Board& board, const ConsoleOptions& options, Pty& line, Pty& shell,
                  const Fd& shell_terminal, const std::vector<std::string>& ptys) {
    auto relay = std::make_shared<IoctlRelay>(board);
    board.add_model([relay](double now, int) { relay->keep_up(now); });
    auto to_shell = std::make_shared<Pipe>(line.master.get(), shell.master.get());
    auto to_line = std::make_shared<Pipe>(shell.master.get(), line.master.get());
    board.add_model([to_shell, to_line, &line](double, int) {
        const bool attended = line.attended();
        to_shell->pump(attended);
        to_line->pump(attended);
    });
    board.add_model(key_presses(board, 1.0));
    board.add_model([](double, int pid) {
        if (stop_requested) {
            kill_session(pid);
        }
    });

    RunOptions run;
    run.pass_through = true;
    run.terminal = shell_terminal.get();
    // The session inside takes the terminal as its controlling terminal, so that the login
    // shell's job control finds the loop's process group again when the shell ends.
    run.controlling_terminal = false;
    run.time_limit = 1e9;
    // A session that ends by itself (a job's `kill -KILL -1` takes the login loop with it)
    // is started again, as a board reboots: the console stays until simboard is stopped.
    const auto started = std::chrono::steady_clock::now();
    while (!stop_requested) {
        run.model_time_offset =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        board.run("/usr/bin/env",
                  sandbox_command(board, ptys, options.shares,
                                  {"/usr/bin/setsid", "--ctty", "--wait", "/bin/sh", "-c",
                                   session_script}),
                  run);
        for (int i = 0; i < 10 && !stop_requested; ++i) {
            ::usleep(100'000);
        }
    }
}

} // namespace

int serve_console(const ConsoleOptions& options) {
    // A stop while the board is being set up still takes it down.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    // One console per link: a second one on a live console's link refuses, and leaves it be.
    const ConsoleClaim claim(options.link);
    // What a console killed outright left: its link, which names a pty that is gone or that
    // another program has now, and its testbed.
    struct stat st {};
    if (::lstat(options.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ::unlink(options.link.c_str());
    }
    remove_abandoned_boards();
    Board board;
    std::vector<std::string> ptys = prepare_board(board, options);

    // The line a farm opens, raw as a UART; and the terminal the board's shell runs on, which
    // belongs to the shell's user, as a login gives it.
    Pty line;
    termios raw{};
    ::tcgetattr(line.master.get(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(line.master.get(), TCSANOW, &raw);
    // A master reports a hang-up only once its terminal side has been opened and closed again.
    ::close(line.open_terminal());
    Pty shell;
    const Fd shell_terminal(shell.open_terminal());
    if (::chown(shell.terminal.c_str(), board_user, board_group) != 0) {
        fail("chown " + shell.terminal);
    }
    ptys.push_back(shell.terminal);

    replace_link(line.terminal, options.link);
    std::fprintf(stderr, "simboard: console on %s (%s), board %s\n", options.link.c_str(),
                 line.terminal.c_str(), options.scenario.c_str());

    // The board starts once something opens its console, so the boot text is seen.
    if (line.wait_attended()) {
        // Time for the client to set the line up (a settings change may flush what waits).
        ::usleep(300'000);
    }
    if (!stop_requested) {
        run_sessions(board, options, line, shell, shell_terminal, ptys);
    }
    ::unlink(options.link.c_str());
    std::fprintf(stderr, "simboard: console stopped\n");
    return 0;
}

} // namespace sim
