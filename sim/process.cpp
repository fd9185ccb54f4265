// The simulated board's process runner: a run of the tool on the board through the supervisor
// (the child in its own process group, the capture of its output, the time limit), with the
// device models' turns, the signals passed on and the tracer when faults or watches are set.

#include "board.hpp"
#include "files.hpp"
#include <base/io.hpp>
#include "launcher.hpp"
#include "supervisor.hpp"
#include "tracer.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

std::string boardtest_binary() {
    const char* chosen = std::getenv("BOARDTEST_BINARY");
    return chosen && *chosen ? chosen : BOARDTEST_DEFAULT_BINARY;
}

namespace {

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

void add_fixture_error(Result& result, const std::string& text) {
    result.fixture_error += (result.fixture_error.empty() ? "" : "\n") + text;
}

// The tool's command: its environment on the board, its folder, its terminal and streams.
supervisor::Command tool_command(const Launch& launched, const RunOptions& options,
                                 const std::string& root, const std::string& bin,
                                 const std::string& work, bool traced) {
    supervisor::Command command;
    command.program = launched.exe;
    command.argv = launched.argv;
    command.environment = std::vector<std::string>{
        "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
        "UMOCKDEV_DIR=" + root,
        "LC_ALL=C",
        // The touchscreen library's calibration is the board's, never the host's /etc/pointercal.
        "TSLIB_CALIBFILE=" + root + "/etc/pointercal",
    };
    if (traced) {
        // A tool built with AddressSanitizer cannot check for leaks while it is traced: the
        // check stops the process with ptrace itself.
        command.environment->push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    for (const auto& [name, value] : options.environment) {
        command.environment->push_back(name + "=" + value);
    }
    command.environment->insert(command.environment->end(), launched.environment.begin(),
                                launched.environment.end());
    command.directory = work;
    command.terminal = options.terminal;
    command.traced = traced;
    if (options.pass_through) {
        command.out = command.err = supervisor::inherited;
    }
    if (options.terminal >= 0 && !options.controlling_terminal) {
        command.terminal = -1;
        command.session = true;
        command.input = command.out = command.err = options.terminal;
    }
    return command;
}

// The tracer on a traced tool, which stops right after its exec, before it runs anything; none
// (and the tool killed) when tracing cannot start.
std::unique_ptr<Tracer> start_tracer(supervisor::Child& child, TracePlan& plan, Result& result) {
    const std::optional<int> stopped = child.wait_once(true);
    if (!stopped || !WIFSTOPPED(*stopped)) {
        add_fixture_error(result, "the traced tool did not stop after its exec");
        child.ended(stopped.value_or(0));
        return nullptr;
    }
    auto tracer = std::make_unique<Tracer>(child.pid(), plan);
    try {
        tracer->start();
    } catch (const std::exception& e) {
        add_fixture_error(result, e.what());
        child.signal(SIGKILL);
        return nullptr;
    }
    return tracer;
}

// A traced tool's next stop, if it has one, handed to the tracer; the tool's end, if it came.
void follow_stop(supervisor::Child& child, std::unique_ptr<Tracer>& tracer, Result& result,
                 double& last_stop) {
    const std::optional<int> status = child.wait_once(false);
    if (status && WIFSTOPPED(*status)) {
        last_stop = child.seconds();
        if (!tracer) {
            return; // killed after a tracing failure; its end comes next
        }
        try {
            if (const auto ended = tracer->on_stop(*status)) {
                child.ended(*ended);
            }
        } catch (const std::exception& e) {
            add_fixture_error(result, e.what());
            tracer.reset();
            child.signal(SIGKILL);
        }
    } else if (status) {
        child.ended(*status);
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
    const Launch launched = launch(root_, program.empty() ? boardtest_binary() : program, argv);
    const bool traced = !plan_->empty();
    supervisor::Command command = tool_command(launched, options, root_, bin_, work_, traced);
    io::Fd out_file;
    if (options.out_to_file) {
        out_file.reset(
            ::open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out_file.ok()) {
            fail("open " + root_ + "/stdout");
        }
        command.out = out_file.get();
    }
    const SignalRelay relay(options.pass_on_signals);

    Result result;
    supervisor::Child child(command);
    out_file.reset();
    const bool started = child.start_error().empty();
    if (!started) {
        add_fixture_error(result, "could not start " + launched.exe + ": " + child.start_error());
    }
    std::unique_ptr<Tracer> tracer;
    if (traced && started) {
        tracer = start_tracer(child, *plan_, result);
    }

    // The run: the device models' turns, the signals passed on, the tracer's stops.
    double last_stop = -1;
    double passed_at = 0;
    while (!child.done()) {
        const double now = child.seconds();
        if (now >= options.time_limit) {
            result.timed_out = true;
            break;
        }
        if (relay.caught() != 0 && result.signal_passed_on == 0) {
            result.signal_passed_on = relay.caught();
            passed_at = now;
            child.signal(relay.caught());
        }
        // A tool that does not end soon after the signal is stopped with everything it started.
        if (result.signal_passed_on != 0 && now - passed_at > 2) {
            break;
        }
        // A traced tool waits for us at each stop, and one stop often follows another within
        // microseconds (a watched page's stores): shortly after a stop, look again at once.
        const int pause_ms = last_stop >= 0 && now - last_stop < 0.005 ? 0 : 2;
        std::vector<pollfd> fds;
        child.fds(fds);
        if (!fds.empty()) {
            ::poll(fds.data(), fds.size(), pause_ms);
        } else if (pause_ms > 0) {
            ::usleep(2'000);
        }
        const double after = child.seconds() + options.model_time_offset;
        for (const Model& model : models_) {
            model(after, child.pid());
        }
        if (traced && !child.exited()) {
            follow_stop(child, tracer, result, last_stop);
        }
        child.service();
    }

    // Whatever the run left behind (a timed-out tool, a stray grandchild) goes with it.
    child.finish();
    result.seconds = child.seconds();
    result.out = options.out_to_file ? contents("/stdout") : child.out().text();
    result.out_arrivals = child.out().arrivals();
    result.err = child.err().text();
    result.status = child.status();
    if (traced && started) {
        const std::string unmet = plan_->unmet();
        if (!unmet.empty()) {
            add_fixture_error(result, unmet);
        }
    }
    return result;
}

} // namespace sim
