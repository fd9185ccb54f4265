// boardtest-agent: the emulated board's process 1 after boot. It runs the host's commands, one
// at a time, and sends back their standard output and standard error byte for byte and their
// exit status, over one virtio serial port.
//
// From the host, lines:      "R <shell command>"  run it (sh -c), standard input /dev/null
//                            "K"                  kill the running command's process group
//                            "P"                  power the board off
// To the host, frames:       one type byte, a 32-bit little-endian length, the payload:
//                            'R' ready (once, empty), 'O' standard output, 'E' standard error,
//                            'X' the command's end: its exit status as decimal text (128 + the
//                            signal number when a signal ended it).
// One port keeps the order: every byte of a command's output is sent before its end.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int port = -1;

void write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(port, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void send(char type, const char* data, size_t size) {
    char head[5] = {type};
    for (int i = 0; i < 4; ++i) {
        head[1 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    write_all(head, sizeof head);
    write_all(data, size);
}

struct Command {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int status = -1; // set once reaped
};

Command start(const std::string& line) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    return {pid, out[0], err[0]};
}

// Relays what one of the command's pipes has; closes it at its end.
void relay(int& fd, char type) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        send(type, buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
    }
}

// Reaps every child that has ended (orphans come to process 1 too); notes the command's status.
void reap(Command& command) {
    int status;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (pid == command.pid) {
            command.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2 || (port = ::open(argv[1], O_RDWR | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "boardtest-agent: cannot open the host's port\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    send('R', "", 0);
    std::string input;
    Command command;
    for (;;) {
        pollfd fds[3] = {{port, POLLIN, 0}, {command.out, POLLIN, 0}, {command.err, POLLIN, 0}};
        // Orphans and the command's end are looked for at least every tenth of a second.
        ::poll(fds, 3, 100);
        if (fds[1].revents) {
            relay(command.out, 'O');
        }
        if (fds[2].revents) {
            relay(command.err, 'E');
        }
        reap(command);
        if (command.pid > 0 && command.out < 0 && command.err < 0 && command.status >= 0) {
            const std::string status = std::to_string(command.status);
            send('X', status.data(), status.size());
            command = {};
        }
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::read(port, buffer, sizeof buffer);
            if (n > 0) {
                input.append(buffer, static_cast<size_t>(n));
            } else {
                ::usleep(100000); // the host is not connected
            }
        } else if (fds[0].revents) {
            ::usleep(100000); // the host is not connected
        }
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line.compare(0, 2, "R ") == 0 && command.pid < 0) {
                command = start(line.substr(2));
                if (command.pid < 0) {
                    send('X', "127", 3);
                }
            } else if (line == "K" && command.pid > 0) {
                ::kill(-command.pid, SIGKILL);
            } else if (line == "P") {
                ::sync();
                ::reboot(RB_POWER_OFF);
            }
        }
    }
}
