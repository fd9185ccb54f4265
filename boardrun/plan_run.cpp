#include "plan_run.hpp"

#include "schedule.hpp"
#include "supervisor.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace run {

namespace {

// The supervisor keeps nothing of a test's output: boardrun keeps its lines (Keeper: the first
// and last 64 KiB and 1000 lines of each stream) and judges each as it passes.
constexpr supervisor::Bounds capture_bounds{0, 0, KeepBounds{}.line};
// The results done but not yet reported (an earlier test still runs) hold their lines: past
// this much only the test the report waits for starts.
constexpr size_t held_bound = 2 * 1024 * 1024;
// The report waits in memory while the console cannot take it; past this much no further test
// starts until it drains (each test's own text is bounded, so the queue is too).
constexpr size_t queue_bound = 4 * 1024 * 1024;

const char* signal_name(int number) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    }
    return "a signal";
}

// One plan entry while the plan runs.
struct Job {
    Record record;
    // The judge lives longer than the child, which hands it lines up to its end.
    std::unique_ptr<Judge> judge;
    std::unique_ptr<Keeper> keeper;
    std::unique_ptr<supervisor::Child> child;
    size_t held = 0; // the memory its record's lines hold
    bool asking = false;
    double answer_deadline = 0;
    Judgement pending;
    Live live;
};

class PlanRun {
  public:
    PlanRun(const Config& config, const std::vector<PlanEntry>& plan, Operator& person,
            Output& output, RecordFile* record)
        : config_(config), plan_(plan), person_(person), output_(output), record_(record),
          jobs_(plan.size()), slots_(plan.size()) {
        for (size_t i = 0; i < plan.size(); ++i) {
            jobs_[i].record.entry = &plan[i];
            const Kind kind = plan[i].test->kind;
            slots_[i].devices = plan[i].test->devices;
            jobs_[i].live.setup(output, config.verbosity, queue_bound);
            slots_[i].needs_operator =
                kind == Kind::operator_acted || kind == Kind::operator_judged;
        }
    }

    // The loop: start what may start, wait for input, a deadline or a signal, take what came.
    std::string run(Signals& signals) {
        output_.write(ktap_header(plan_.size()));
        for (;;) {
            // What is known goes out first: a test that starts after it is the earliest.
            report_done();
            for (int i; output_.queued() < queue_bound &&
                        (i = next_to_start(slots_, config_.jobs)) >= 0 &&
                        (static_cast<size_t>(i) == reported_ || held() < held_bound);) {
                start(static_cast<size_t>(i));
            }
            report_done();
            if (reported_ == jobs_.size()) {
                return {};
            }
            std::vector<pollfd> fds = {{signals.read_end(), POLLIN, 0}};
            double wake = 1e300;
            for (Job& job : jobs_) {
                if (job.child) {
                    job.child->fds(fds);
                    wake = std::min(wake, job.child->next_wakeup());
                    wake = std::min(wake, job.live.next_heartbeat());
                } else if (job.asking) {
                    fds.push_back({person_.fd(), POLLIN, 0});
                    wake = std::min(wake, job.answer_deadline);
                    if (!person_.shown()) {
                        wake = std::min(wake, supervisor::now() + Operator::show_interval);
                    }
                }
            }
            if (::poll(fds.data(), fds.size(), supervisor::poll_timeout(wake)) < 0 &&
                errno != EINTR) {
                die("poll: %s", std::strerror(errno));
            }
            if (const int stop = signals.take()) {
                return std::string("stopped by ") + signal_name(stop);
            }
            if (const int error = output_.error()) {
                return std::string("stopped: cannot write the report: ") + std::strerror(error);
            }
            for (size_t i = 0; i < jobs_.size(); ++i) {
                serve(i);
            }
        }
    }

    // Stops every test that has not ended, for `why`; the results not yet reported follow.
    void stop(const std::string& why) {
        for (size_t i = 0; i < jobs_.size(); ++i) {
            Job& job = jobs_[i];
            if (slots_[i].state == State::done) {
                continue;
            }
            if (job.child) {
                job.child->finish();
                job.live.attempt_ended();
                take_output(job);
                job.child.reset();
            }
            job.record.verdict = Verdict::error;
            job.record.reason = slots_[i].state == State::pending && job.record.attempts == 0
                                    ? "not run: " + why
                                    : why;
            slots_[i].state = State::done;
        }
        report_done();
    }

    std::vector<Record> records() {
        std::vector<Record> records;
        for (Job& job : jobs_) {
            records.push_back(std::move(job.record));
        }
        return records;
    }

  private:
    void finish(size_t i, Verdict verdict, std::string reason) {
        Job& job = jobs_[i];
        job.record.verdict = verdict;
        job.record.reason = std::move(reason);
        const bool failed = verdict == Verdict::fail || verdict == Verdict::timeout;
        const char* leaves = plan_[i].test->interrupted_leaves;
        if (failed && verdict == Verdict::timeout && leaves &&
            job.record.attempts <= plan_[i].retries) {
            // Run again blindly, it would start on a device in a state of the last run's making.
            job.record.notes.push_back(std::string("not run again: an interrupted attempt leaves ") +
                                       leaves);
            slots_[i].state = State::done;
        } else if (failed && job.record.attempts <= plan_[i].retries) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", plan_[i].timeout);
            job.record.notes.push_back("attempt " + std::to_string(job.record.attempts) +
                                       (verdict == Verdict::timeout
                                            ? std::string(": TIMEOUT ") + limit + " seconds"
                                            : ": not ok: " + job.record.reason));
            job.live.note(job.record);
            slots_[i].state = State::pending;
        } else {
            slots_[i].state = State::done;
        }
    }

    void start(size_t i) {
        Job& job = jobs_[i];
        const TestInfo& test = *plan_[i].test;
        if (test.kind == Kind::placeholder) {
            finish(i, Verdict::skip, "placeholder: boardtest checks nothing here");
            return;
        }
        if (!plan_[i].lacks.empty()) {
            finish(i, Verdict::skip, plan_[i].lacks);
            return;
        }
        if (slots_[i].needs_operator && !person_.present()) {
            finish(i, Verdict::skip,
                   person_.closed() ? "the operator's terminal closed" : "needs an operator");
            return;
        }
        Record& r = job.record;
        r.lines.clear();
        r.values.clear();
        r.measurements.clear();
        r.status.reset();
        r.answer.clear();
        r.left_out[0] = r.left_out[1] = {};
        r.output_held = false;
        ++r.attempts;
        if (test.instruction) {
            person_.tell(test.name, test.instruction);
        }
        job.judge = std::make_unique<Judge>(plan_[i]);
        job.keeper = std::make_unique<Keeper>();
        supervisor::Command command;
        command.argv = {config_.boardtest, test.name};
        command.time_limit = plan_[i].timeout;
        command.bounds = capture_bounds;
        Judge* judge = job.judge.get();
        Keeper* keeper = job.keeper.get();
        Live* live = &job.live;
        command.on_output = [judge, keeper, live](Stream stream, std::string_view bytes,
                                                  double time) {
            keeper->feed(stream, bytes, time, judged(judge, live));
        };
        job.live.started(test.name, plan_[i].timeout, i == reported_, r);
        job.child = std::make_unique<supervisor::Child>(command);
        slots_[i].state = State::running;
    }

    // Every line judged as it passes, and shown while the test runs.
    static Keeper::Each judged(Judge* judge, Live* live) {
        return [judge, live](Stream stream, std::string_view text, bool cut) {
            if (judge) {
                judge->line(stream, text);
            }
            if (live) {
                live->line(text, cut);
            }
        };
    }

    // The record's lines and counts from what was kept of the child's output.
    void take_output(Job& job) {
        const supervisor::Child& child = *job.child;
        job.keeper->finish(judged(job.judge.get(), &job.live));
        job.held = job.keeper->held();
        job.record.lines = job.keeper->lines(job.record.left_out);
        job.keeper.reset();
        job.record.output_held = child.output_held();
        // The last lines are read after the end is seen.
        job.record.duration =
            std::max(child.seconds(), job.record.lines.empty() ? 0 : job.record.lines.back().time);
    }

    void serve(size_t i) {
        Job& job = jobs_[i];
        if (job.child) {
            job.child->service();
            job.live.heartbeat();
            if (job.child->done()) {
                job.live.attempt_ended();
                ended(i);
            }
        } else if (job.asking) {
            listen(i);
        }
    }

    // A run whose process has ended and whose output is all read: judge it, or ask.
    void ended(size_t i) {
        Job& job = jobs_[i];
        take_output(job);
        const supervisor::Child& child = *job.child;
        const std::string start_error = child.start_error();
        const bool timed_out = child.timed_out();
        const int wait_status = child.wait_status();
        job.child.reset();
        if (!start_error.empty()) {
            finish(i, Verdict::fail, "cannot start " + config_.boardtest + ": " + start_error);
            return;
        }
        if (timed_out) {
            // What it measured before the limit stays in the record.
            job.record.measurements = job.judge->conclude(-1).measurements;
            job.judge.reset();
            finish(i, Verdict::timeout, "time limit reached");
            return;
        }
        int status = -1;
        if (WIFEXITED(wait_status)) {
            status = WEXITSTATUS(wait_status);
            job.record.status = status;
        }
        Judgement judged = job.judge->conclude(status);
        job.judge.reset();
        job.record.values = judged.values;
        job.record.measurements = std::move(judged.measurements);
        if (judged.verdict == Verdict::pass && plan_[i].test->question) {
            if (!person_.present()) {
                finish(i, Verdict::fail, "the operator's terminal closed");
                return;
            }
            job.asking = true;
            job.pending = std::move(judged);
            job.answer_deadline = supervisor::now() + plan_[i].number("answer");
            person_.ask(plan_[i].test->name, plan_[i].test->question);
            return;
        }
        finish(i, judged.verdict, judged.reason);
    }

    void listen(size_t i) {
        Job& job = jobs_[i];
        std::string line;
        Operator::Heard heard;
        while (job.asking && (heard = person_.listen(line)) != Operator::Heard::nothing) {
            if (heard == Operator::Heard::closed) {
                job.asking = false;
                job.record.answer = "the operator's terminal closed";
                finish(i, Verdict::fail, "the operator's terminal closed");
                return;
            }
            std::string word;
            for (char c : line) {
                if (c != ' ' && c != '\t' && c != '\r') {
                    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            if (word == "y" || word == "yes" || word == "n" || word == "no") {
                const bool yes = word[0] == 'y';
                job.asking = false;
                person_.took(yes);
                job.record.answer = yes ? "operator answered yes" : "operator answered no";
                finish(i, yes ? Verdict::pass : Verdict::fail,
                       yes ? "" : "the operator answered no");
                return;
            }
            person_.again();
        }
        if (job.asking && supervisor::now() >= job.answer_deadline) {
            job.asking = false;
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", plan_[i].number("answer"));
            person_.timed_out(plan_[i].test->name);
            job.record.answer = "no answer from the operator";
            finish(i, Verdict::fail,
                   std::string("no answer from the operator within ") + limit + " seconds");
        }
    }

    // Reports, in plan order, every result that is known and all before it are, and writes it
    // to the record; then lets go of its lines.
    void report_done() {
        while (reported_ < jobs_.size() && slots_[reported_].state == State::done) {
            Job& job = jobs_[reported_];
            output_.write(job.live.result(reported_ + 1, job.record));
            if (record_) {
                record_->write(json_test(reported_ + 1, job.record,
                                         record_budget / jobs_.size(), reported_ == 0));
            }
            std::vector<Line>().swap(job.record.lines);
            std::vector<std::string>().swap(job.record.notes);
            job.held = 0;
            ++reported_;
            if (reported_ < jobs_.size()) {
                jobs_[reported_].live.earliest(jobs_[reported_].record);
            }
        }
    }

    // The memory the results done and not yet reported hold.
    size_t held() const {
        size_t held = 0;
        for (size_t i = reported_; i < jobs_.size(); ++i) {
            held += jobs_[i].held;
        }
        return held;
    }

    const Config& config_;
    const std::vector<PlanEntry>& plan_;
    Operator& person_;
    Output& output_;
    RecordFile* record_;
    std::vector<Job> jobs_;
    std::vector<Slot> slots_;
    size_t reported_ = 0;
};

} // namespace

int Signals::ends_[2] = {-1, -1};

Signals::Signals() {
    if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // A kernel older than pipe2 (2.6.27): a pipe, then its flags.
        if ((errno != ENOSYS && errno != EINVAL) || ::pipe(ends_) != 0) {
            die("pipe: %s", std::strerror(errno));
        }
        for (const int end : ends_) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, O_NONBLOCK);
        }
    }
    struct sigaction action {};
    action.sa_handler = [](int number) {
        const int saved = errno;
        const unsigned char byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t n = ::write(ends_[1], &byte, 1);
        errno = saved;
    };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::sigaction(number, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int Signals::take() {
    int stop = 0;
    unsigned char bytes[64];
    ssize_t got = 0;
    while ((got = ::read(ends_[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t k = 0; k < got; ++k) {
            if (bytes[k] != 0 && bytes[k] != SIGCHLD && stop == 0) {
                stop = bytes[k];
            }
        }
    }
    return stop;
}

std::vector<Record> run_plan(const Config& config, const std::vector<PlanEntry>& plan,
                             Operator& person, Output& output, Signals& signals,
                             std::string& stopped_by, RecordFile* record) {
    // Every child of boardrun is a test's: a daemon a test leaves behind comes back here and
    // ends with its test (docs/boardrun.md).
    supervisor::adopt_orphans();
    PlanRun run(config, plan, person, output, record);
    stopped_by = run.run(signals);
    if (!stopped_by.empty()) {
        run.stop(stopped_by);
    }
    std::vector<Record> records = run.records();
    output.write(ktap_totals(records));
    return records;
}

} // namespace run
