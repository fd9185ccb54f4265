#include "console.hpp"

#include "healthy.hpp"
#include "io.hpp"
#include "paths.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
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
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid pgrp session ...; the name may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, sid = 0;
        if (fields >> state >> ppid >> pgrp >> sid && sid == session) {
            ::kill(pid, SIGKILL);
        }
    }
}

// The session on the console: the boot text, then a login prompt (again on an empty line) and,
// once a name is given, a shell; when the shell ends, the login prompt comes back.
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
PATH=$CONSOLE_BIN:$PATH
PS1='root@simboard:~# '
export PATH PS1 HOME
cd "$HOME" || exit 1
while :; do
    printf '\nsimboard login: '
    IFS= read -r user || { echo; continue; }
    [ -n "$user" ] || continue
    printf 'Last login: never\n'
    sh -i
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

void write_text(const std::string& path, const char* text, mode_t mode) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
    file.close();
    if (!file || ::chmod(path.c_str(), mode) != 0) {
        fail("write " + path);
    }
}

void link_to(const std::string& target, const std::string& link) {
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        fail("symlink " + link);
    }
}

// The programs on the console's search path: boardtest and a link per test, boardrun beside
// them, and dmesg.
std::string console_bin(Board& board, const ConsoleOptions& options) {
    const std::string bin = board.root() + "/console/bin";
    std::filesystem::create_directories(bin);
    const std::string tool = std::filesystem::absolute(boardtest_binary());
    link_to(tool, bin + "/boardtest");
    std::istringstream names(SIM_TEST_NAMES);
    for (std::string name; names >> name;) {
        link_to(tool, bin + "/" + name);
    }
    if (!options.boardrun.empty()) {
        // A copy, as installed on a board: the runner looks for boardtest beside its own file.
        std::filesystem::copy_file(options.boardrun, bin + "/boardrun",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    write_text(bin + "/dmesg", dmesg_script, 0755);
    return bin;
}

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

void apply_scenario(Board& board, const std::string& name) {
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

} // namespace

const std::vector<ConsoleBoard>& console_boards() {
    static const std::vector<ConsoleBoard> scenarios = {
        {"healthy", "every device present and working"},
        {"no-backlight", "the backlight's brightness attribute is missing"},
        {"flat-battery", "the battery reads 3050 mV"},
    };
    return scenarios;
}

std::string boardrun_binary() {
    const char* chosen = std::getenv("BOARDRUN_BINARY");
    if (chosen && *chosen) {
        return chosen;
    }
    const std::string built = BOARDRUN_DEFAULT_BINARY;
    return !built.empty() && ::access(built.c_str(), X_OK) == 0 ? built : "";
}

int serve_console(const ConsoleOptions& options) {
    Board board;
    make_healthy(board, true);
    apply_scenario(board, options.scenario);
    const std::string bin = console_bin(board, options);
    write_text(board.root() + "/console/session", session_script, 0644);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }

    // The line a farm opens, raw as a UART; and the terminal the board's shell runs on.
    Pty line;
    termios raw{};
    ::tcgetattr(line.master.get(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(line.master.get(), TCSANOW, &raw);
    // A master reports a hang-up only once its terminal side has been opened and closed again.
    ::close(line.open_terminal());
    Pty shell;
    const Fd shell_terminal(shell.open_terminal());

    ::unlink(options.link.c_str());
    if (::symlink(line.terminal.c_str(), options.link.c_str()) != 0) {
        fail("symlink " + options.link);
    }
    std::fprintf(stderr, "simboard: console on %s (%s), board %s\n", options.link.c_str(),
                 line.terminal.c_str(), options.scenario.c_str());

    // The board starts once something opens its console, so the boot text is seen.
    while (!stop_requested && !line.attended()) {
        ::usleep(20'000);
    }
    // Time for the client to set the line up (a settings change may flush what waits).
    ::usleep(300'000);

    if (!stop_requested) {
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
        run.time_limit = 1e9;
        run.environment = {{"CONSOLE_BIN", bin}, {"HOME", board.work_dir()}, {"TERM", "vt100"}};
        board.run("/bin/sh", {"sh", board.root() + "/console/session"}, run);
    }
    ::unlink(options.link.c_str());
    std::fprintf(stderr, "simboard: console stopped\n");
    return 0;
}

} // namespace sim
