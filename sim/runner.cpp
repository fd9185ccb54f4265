// A run of the tool on the board: the child process in its own process group, the capture of
// its output, the device models' turns, the time limit, and the tracer when faults or watches
// are set.

#include "board.hpp"
#include "files.hpp"
#include "io.hpp"
#include "launcher.hpp"
#include "tracer.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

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
    for (const auto& [offset, when] : out_arrivals) {
        if (offset >= end) {
            return when;
        }
    }
    return -1;
}

std::string boardtest_binary() {
    const char* chosen = std::getenv("BOARDTEST_BINARY");
    return chosen && *chosen ? chosen : BOARDTEST_DEFAULT_BINARY;
}

namespace {

using io::Fd;

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

// The texts as an exec call takes them: pointers, closed by a null one.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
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

// Catches SIGTERM, SIGINT and SIGHUP for as long as it lives, so that a run can pass them on.
class SignalRelay {
  public:
    explicit SignalRelay(bool active) : active_(active) {
        if (!active_) {
            return;
        }
        caught_ = 0;
        struct sigaction action {};
        action.sa_handler = [](int signal) { caught_ = signal; };
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(signals); ++i) {
            ::sigaction(signals[i], &action, &previous_[i]);
        }
    }
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;
    ~SignalRelay() {
        if (active_) {
            for (size_t i = 0; i < std::size(signals); ++i) {
                ::sigaction(signals[i], &previous_[i], nullptr);
            }
        }
    }
    int caught() const {
        return caught_;
    }

  private:
    static constexpr int signals[] = {SIGTERM, SIGINT, SIGHUP};
    static volatile sig_atomic_t caught_;
    bool active_;
    struct sigaction previous_[std::size(signals)]{};
};

volatile sig_atomic_t SignalRelay::caught_ = 0;

// What the child tells through its report pipe when it cannot become the tool.
struct StartFailure {
    const char* step;
    int error;
};

[[noreturn]] void child_failed(int report, const char* step) {
    const StartFailure failure{step, errno};
    (void)::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// Every descriptor above standard error is closed at the exec: the testbed's own (the device
// sides of its ptys, its sockets) never reach the tool. Only async-signal-safe calls here.
void close_others_on_exec() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    struct rlimit limit {};
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                        ? static_cast<int>(limit.rlim_cur)
                        : 65536;
    for (int fd = 3; fd < top; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

} // namespace

Result Board::run_tool(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{boardtest_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv[0], argv, options);
}

Result Board::run(const std::string& program, const std::vector<std::string>& argv,
                  const RunOptions& options) {
    block_unprovided_devices();
    plan_->reset();

    Launch launched = launch(root_, program.empty() ? boardtest_binary() : program, argv);
    std::vector<std::string> env_text = {
        "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
        "UMOCKDEV_DIR=" + root_,
        "LC_ALL=C",
        // The touchscreen library's calibration is the board's, never the host's /etc/pointercal.
        "TSLIB_CALIBFILE=" + root_ + "/etc/pointercal",
    };
    const bool traced = !plan_->empty();
    if (traced) {
        // A tool built with AddressSanitizer cannot check for leaks while it is traced: the
        // check stops the process with ptrace itself.
        env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    for (const auto& [name, value] : options.environment) {
        env_text.push_back(name + "=" + value);
    }
    env_text.insert(env_text.end(), launched.environment.begin(), launched.environment.end());
    std::vector<char*> env = c_strings(env_text);
    std::vector<char*> args = c_strings(launched.argv);

    Pipe out;
    Pipe err;
    if (!options.pass_through) {
        out = make_pipe();
        err = make_pipe();
    }
    Pipe report = make_pipe();
    const std::string out_file = root_ + "/stdout";
    const SignalRelay relay(options.pass_on_signals);

    Result result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        const int report_fd = report.write.get();
        if (options.terminal >= 0) {
            if (::setsid() < 0 || ::ioctl(options.terminal, TIOCSCTTY, 0) != 0) {
                child_failed(report_fd, "controlling terminal");
            }
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                if (::dup2(options.terminal, fd) < 0) {
                    child_failed(report_fd, "terminal");
                }
            }
        } else {
            ::setpgid(0, 0);
            const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) {
                child_failed(report_fd, "standard input");
            }
        }
        if (options.out_to_file) {
            const int file =
                ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0 ||
                ::dup2(err.write.get(), STDERR_FILENO) < 0) {
                child_failed(report_fd, "standard output");
            }
        } else if (!options.pass_through) {
            if (::dup2(out.write.get(), STDOUT_FILENO) < 0 ||
                ::dup2(err.write.get(), STDERR_FILENO) < 0) {
                child_failed(report_fd, "standard output");
            }
        }
        if (::chdir(work_.c_str()) != 0) {
            child_failed(report_fd, "chdir");
        }
        close_others_on_exec();
        if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            child_failed(report_fd, "ptrace(PTRACE_TRACEME)");
        }
        ::execve(launched.exe.c_str(), args.data(), env.data());
        child_failed(report_fd, "execve");
    }
    if (options.terminal < 0) {
        ::setpgid(pid, pid);
    }
    out.write.reset();
    err.write.reset();
    report.write.reset();

    bool exited = false;
    int wait_status = 0;
    auto add_fixture_error = [&result](const std::string& text) {
        result.fixture_error += (result.fixture_error.empty() ? "" : "\n") + text;
    };
    // The report pipe closes at the exec; a failure comes before.
    StartFailure failure{};
    ssize_t told = 0;
    while ((told = ::read(report.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (told == sizeof failure) {
        add_fixture_error("could not start " + launched.exe + ": " + failure.step + ": " +
                          std::strerror(failure.error));
    }
    std::unique_ptr<Tracer> tracer;
    if (traced && failure.step == nullptr) {
        // The tool stops right after its exec, before it runs anything.
        pid_t waited = 0;
        while ((waited = ::waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == pid && WIFSTOPPED(wait_status)) {
            tracer = std::make_unique<Tracer>(pid, *plan_);
            try {
                tracer->start();
            } catch (const std::exception& e) {
                add_fixture_error(e.what());
                tracer.reset();
                ::kill(-pid, SIGKILL);
            }
        } else {
            add_fixture_error("the traced tool did not stop after its exec");
            exited = true;
        }
    }

    std::vector<pollfd> fds;
    if (!options.pass_through) {
        fds = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    }
    auto open_pipes = [&fds] {
        for (const pollfd& p : fds) {
            if (p.fd >= 0) {
                return true;
            }
        }
        return false;
    };
    double last_stop = -1;
    double passed_at = 0;
    while (!exited || open_pipes()) {
        const double now = seconds_since(start);
        if (now >= options.time_limit) {
            result.timed_out = true;
            break;
        }
        if (relay.caught() != 0 && result.signal_passed_on == 0) {
            result.signal_passed_on = relay.caught();
            passed_at = now;
            ::kill(-pid, relay.caught());
        }
        // A tool that does not end soon after the signal is stopped with everything it started.
        if (result.signal_passed_on != 0 && now - passed_at > 2) {
            break;
        }
        // A traced tool waits for us at each stop, and one stop often follows another within
        // microseconds (a watched page's stores): shortly after a stop, look again at once.
        const int pause_ms = last_stop >= 0 && now - last_stop < 0.005 ? 0 : 2;
        if (!fds.empty()) {
            ::poll(fds.data(), fds.size(), pause_ms);
        } else if (pause_ms > 0) {
            ::usleep(2'000);
        }
        const double after = seconds_since(start);
        for (const Model& model : models_) {
            model(after, pid);
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1; // its Fd closes it
                continue;
            }
            if (i == 0) {
                result.out.append(buffer, static_cast<size_t>(n));
                result.out_arrivals.emplace_back(result.out.size(), seconds_since(start));
            } else {
                result.err.append(buffer, static_cast<size_t>(n));
            }
        }
        if (exited || ::waitpid(pid, &wait_status, WNOHANG) != pid) {
            continue;
        }
        if (WIFSTOPPED(wait_status)) {
            last_stop = seconds_since(start);
            if (!tracer) {
                continue; // killed after a tracing failure; its end comes next
            }
            try {
                if (const auto ended = tracer->on_stop(wait_status)) {
                    wait_status = *ended;
                } else {
                    continue;
                }
            } catch (const std::exception& e) {
                add_fixture_error(e.what());
                tracer.reset();
                ::kill(-pid, SIGKILL);
                continue;
            }
        }
        exited = true;
        result.seconds = seconds_since(start);
    }
    // Whatever the run left behind (a timed-out tool, a stray grandchild) goes with it.
    ::kill(-pid, SIGKILL);
    if (!exited) {
        while (::waitpid(pid, &wait_status, 0) == pid && WIFSTOPPED(wait_status)) {
        }
        result.seconds = seconds_since(start);
    }
    if (options.out_to_file) {
        result.out = contents("/stdout");
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (traced) {
        const std::string unmet = plan_->unmet();
        if (!unmet.empty() && failure.step == nullptr) {
            add_fixture_error(unmet);
        }
    }
    return result;
}

} // namespace sim
