// The supervisor's start cost: a child (/bin/true) started, its output read and the child reaped
// through the supervisor, against posix_spawn and waitpid alone, posix_spawn with what the
// supervisor gives a child (pipes read to their end, /dev/null as input, a group of its own,
// default signals), and fork with exec. The ways take turns, run after run, so that the
// machine's load falls on each alike; each prints its median and mean. Also the first child of
// an owner, which starts the guardian. Prints figures; fails only when a run goes wrong.

#include "supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

char* const true_argv[] = {const_cast<char*>("/bin/true"), nullptr};

void fail(const char* what) {
    std::fprintf(stderr, "supervisor benchmark: %s\n", what);
    std::exit(1);
}

void supervised() {
    supervisor::Command command;
    command.argv = {"/bin/true"};
    supervisor::Child child(command);
    while (!child.done()) {
        std::vector<pollfd> fds;
        child.fds(fds);
        ::poll(fds.data(), fds.size(), supervisor::poll_timeout(child.next_wakeup()));
        child.service();
    }
    if (child.status() != 0) {
        fail("a supervised /bin/true failed");
    }
}

void spawned() {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, true_argv[0], nullptr, nullptr, true_argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
        fail("posix_spawn of /bin/true failed");
    }
}

// Reads `fd` to its end.
void drain(int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

void spawned_like_the_supervisor() {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, true_argv[0], &actions, &attributes, true_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    drain(out[0]);
    drain(err[0]);
    int status = 0;
    if (error != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
        fail("posix_spawn of /bin/true with pipes failed");
    }
}

void forked() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(true_argv[0], true_argv, environ);
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
        fail("fork and exec of /bin/true failed");
    }
}

struct Way {
    const char* name;
    std::function<void()> run;
    std::vector<double> ms;
};

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    double start = supervisor::now();
    supervised();
    const double first = (supervisor::now() - start) * 1000;
    std::vector<Way> ways = {
        {"posix_spawn and waitpid alone", spawned, {}},
        {"posix_spawn, pipes read, waitpid", spawned_like_the_supervisor, {}},
        {"fork, exec and waitpid", forked, {}},
        {"the supervisor", supervised, {}},
        {"the supervisor, adopting orphans", supervised, {}},
    };
    for (int i = 0; i < runs; ++i) {
        for (Way& way : ways) {
            if (&way == &ways.back() && i == 0) {
                supervisor::adopt_orphans(); // from here on, as boardrun runs
            }
            start = supervisor::now();
            way.run();
            way.ms.push_back((supervisor::now() - start) * 1000);
        }
    }
    std::printf("supervisor benchmark: /bin/true started, read and reaped, %d runs each "
                "(median, mean)\n",
                runs);
    for (Way& way : ways) {
        std::vector<double> sorted = way.ms;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double ms : sorted) {
            sum += ms;
        }
        std::printf("  %-34s %6.3f ms  %6.3f ms\n", way.name, sorted[sorted.size() / 2],
                    sum / static_cast<double>(sorted.size()));
    }
    std::printf("  the first child of an owner (its guardian's start): %.3f ms\n", first);
    return 0;
}
