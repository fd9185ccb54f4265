// simboard-ioctl-relay: stands between the console's sandbox and umockdev's ioctl sockets.
//
//   simboard-ioctl-relay FROM TO
//
// For every socket below FROM (umockdev's, served by simboard's device models) it listens on a
// socket at the same place below TO (the folder the sandbox sees as its ioctl sockets), and
// passes each connection on, message by message, only while it is what umockdev's preload
// library sends: a request (an ioctl, a read or a write, 3 words), the memory the board asks for
// (as many bytes as asked, within a time limit) and the result of a request run on the
// program's side. Anything else ends that connection; the board's side of a request then
// gets harmless answers (zeros for memory, EIO for a result) so that it never sees a broken
// exchange. Each connection has a process of its own, which dies with the relay; the relay runs
// as an unprivileged user of the host and dies with simboard, which starts it again when it ends.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The words of a message, as umockdev's preload library and server exchange them.
struct Message {
    unsigned long command;
    unsigned long first;
    unsigned long second;
};

// Requests from the program's side, and what the board's side sends.
constexpr unsigned long ioctl_request = 1, read_request = 7, write_request = 8;
constexpr unsigned long result = 2, done = 3, run = 4, read_memory = 5, write_memory = 6,
                        abort_request = 0xff;
// The most memory one exchange moves: a read or write asks for no more (a longer one is
// shortened, as a device's read may be); the board's requests are a few hundred bytes.
constexpr unsigned long most_bytes = 1 << 20;
// How long the program's side may take to answer the board's question.
constexpr int answer_ms = 5000;

// Reads exactly `size` bytes; false on an end, an error or (with a limit) silence that long.
bool read_exact(int fd, void* data, size_t size, int limit_ms = -1) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        if (limit_ms >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, limit_ms) <= 0) {
                return false;
            }
        }
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One connection: `program` is the sandbox's side, `board` umockdev's.
void relay(int program, int board) {
    std::vector<char> memory;
    for (;;) {
        Message request{};
        if (!read_exact(program, &request, sizeof request)) {
            return; // the program closed its descriptor (or sent half a request)
        }
        if (request.command != ioctl_request && request.command != read_request &&
            request.command != write_request) {
            return;
        }
        if (request.command != ioctl_request && request.second > most_bytes) {
            request.second = most_bytes;
        }
        if (!write_all(board, &request, sizeof request)) {
            return;
        }
        // The board's side asks until it is done; once the program has misbehaved, it gets
        // harmless answers, and the connection ends with the request.
        bool program_ok = true;
        for (;;) {
            Message asked{};
            if (!read_exact(board, &asked, sizeof asked)) {
                return;
            }
            if (asked.command == done || asked.command == abort_request) {
                if (!program_ok || !write_all(program, &asked, sizeof asked)) {
                    return;
                }
                break;
            }
            if (asked.command == write_memory || asked.command == read_memory) {
                if (asked.second > most_bytes) {
                    return;
                }
                memory.assign(asked.second, 0);
            }
            switch (asked.command) {
            case read_memory:
                program_ok = program_ok && write_all(program, &asked, sizeof asked) &&
                             read_exact(program, memory.data(), memory.size(), answer_ms);
                if (!program_ok) {
                    memory.assign(asked.second, 0);
                }
                if (!write_all(board, memory.data(), memory.size())) {
                    return;
                }
                break;
            case write_memory:
                if (!read_exact(board, memory.data(), memory.size())) {
                    return;
                }
                program_ok = program_ok && write_all(program, &asked, sizeof asked) &&
                             write_all(program, memory.data(), memory.size());
                break;
            case run: {
                Message answer{};
                program_ok = program_ok && write_all(program, &asked, sizeof asked) &&
                             read_exact(program, &answer, sizeof answer, answer_ms) &&
                             answer.command == result;
                if (!program_ok) {
                    answer = {result, static_cast<unsigned long>(-1L), EIO};
                }
                if (!write_all(board, &answer, sizeof answer)) {
                    return;
                }
                break;
            }
            default:
                return;
            }
        }
    }
}

struct Listener {
    int fd;
    std::string target; // umockdev's socket
};

// A listening socket at `path` for every program (the sandbox's user is another).
int listen_at(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "simboard-ioctl-relay: %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Mirrors every socket below `from` (a path relative to both folders) below `to`.
void mirror(const std::string& from, const std::string& to, const std::string& below,
            std::vector<Listener>& listeners) {
    DIR* dir = ::opendir((from + below).c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = below + "/" + name;
        struct stat st {};
        if (::lstat((from + path).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ::mkdir((to + path).c_str(), 0755);
            mirror(from, to, path, listeners);
        } else if (S_ISSOCK(st.st_mode)) {
            const int fd = listen_at(to + path);
            if (fd >= 0) {
                listeners.push_back({fd, from + path});
            }
        }
    }
    ::closedir(dir);
}

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: simboard-ioctl-relay FROM TO\n");
        return 2;
    }
    // Ends with simboard; connections' processes are reaped by the kernel.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) {
        return 1;
    }
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string from = argv[1], to = argv[2];
    std::vector<Listener> listeners;
    mirror(from, to, "", listeners);
    if (listeners.empty()) {
        std::fprintf(stderr, "simboard-ioctl-relay: no socket below %s\n", from.c_str());
        return 1;
    }
    std::vector<pollfd> fds;
    for (const Listener& l : listeners) {
        fds.push_back({l.fd, POLLIN, 0});
    }
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) {
                continue;
            }
            const int program = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (program < 0) {
                continue;
            }
            // A connection's process; when none can be made (the user's process limit), the
            // program's open finds the connection closed.
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (const pollfd& p : fds) {
                    ::close(p.fd);
                }
                const int board = connect_to(listeners[i].target);
                if (board >= 0) {
                    relay(program, board);
                }
                ::_exit(0);
            }
            ::close(program);
        }
    }
}
