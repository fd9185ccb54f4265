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
// One port keeps the order: every byte of a command's output is sent before its end. The command
// runs through the supervisor, in a session of its own; output still held a second after its end
// (a daemon that left it) is not waited for.

#include "supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Reaps every child that has ended but the command's own, which its supervisor reaps: orphans
// come to process 1 too.
void reap_orphans(pid_t command) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == command) {
            return;
        }
        ::waitpid(info.si_pid, nullptr, 0);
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
    std::unique_ptr<supervisor::Child> command;
    for (;;) {
        std::vector<pollfd> fds = {{port, POLLIN, 0}};
        // Orphans are looked for at least every tenth of a second.
        double wake = supervisor::now() + 0.1;
        if (command) {
            command->fds(fds);
            wake = std::min(wake, command->next_wakeup());
        }
        ::poll(fds.data(), fds.size(), supervisor::poll_timeout(wake));
        if (command) {
            command->service();
            if (command->done()) {
                const std::string status = std::to_string(command->status());
                send('X', status.data(), status.size());
                command.reset();
            }
        }
        reap_orphans(command ? command->pid() : -1);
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
            if (line.compare(0, 2, "R ") == 0 && !command) {
                supervisor::Command run;
                run.argv = {"/bin/sh", "-c", line.substr(2)};
                run.session = true;
                // Relayed as it comes, not kept.
                run.bounds = supervisor::Bounds{0, 0, 0};
                run.on_output = [](supervisor::Stream stream, std::string_view bytes, double) {
                    send(stream == supervisor::Stream::out ? 'O' : 'E', bytes.data(), bytes.size());
                };
                command = std::make_unique<supervisor::Child>(run);
            } else if (line == "K" && command) {
                command->signal(SIGKILL);
            } else if (line == "P") {
                ::sync();
                ::reboot(RB_POWER_OFF);
            }
        }
    }
}
