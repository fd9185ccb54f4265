#include "plan_run.hpp"

#include "schedule.hpp"
#include "supervisor.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace run {

namespace {

// What is kept of each stream of a test: its first and last 64 KiB, at most this many lines of
// each part; a line is cut at 4 KiB. Every line is judged as it passes all the same.
constexpr supervisor::Bounds capture_bounds{64 * 1024, 64 * 1024, 4096};
constexpr size_t kept_lines = 1000;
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
    std::unique_ptr<supervisor::Child> child;
    bool asking = false;
    double answer_deadline = 0;
    Judgement pending;
};

// One stream's kept lines, as the record shows them: the first and last kept_lines of what the
// supervisor kept, the rest counted as left out.
void keep_lines(const supervisor::Capture& capture, std::vector<Line>& lines, LeftOut& left_out) {
    left_out = {capture.left_out_bytes(), capture.left_out_lines()};
    std::vector<Line> head;
    std::deque<Line> tail;
    bool gap = capture.left_out_bytes() > 0;
    bool past_gap = false;
    const auto drop = [&left_out](const Line& line) {
        left_out.bytes += line.text.size() + 1;
        ++left_out.lines;
    };
    capture.lines(
        capture_bounds.line,
        [&](const supervisor::Line& l) {
            Line line{l.time, l.stream, std::string(l.text), l.cut, false};
            if (!past_gap && head.size() < kept_lines) {
                head.push_back(std::move(line));
                return;
            }
            tail.push_back(std::move(line));
            if (tail.size() > kept_lines) {
                drop(tail.front());
                tail.pop_front();
                gap = true;
            }
        },
        [&] {
            // What came between the first part and the bytes left out goes with them.
            past_gap = true;
            for (const Line& line : tail) {
                drop(line);
            }
            tail.clear();
        });
    lines.insert(lines.end(), std::make_move_iterator(head.begin()),
                 std::make_move_iterator(head.end()));
    if (gap) {
        const double time = !tail.empty()   ? tail.front().time
                            : !head.empty() ? head.back().time
                                            : 0;
        lines.push_back(left_out_line(capture.stream(), time, left_out));
    }
    lines.insert(lines.end(), std::make_move_iterator(tail.begin()),
                 std::make_move_iterator(tail.end()));
}

// Both streams' kept lines in the order they were complete; standard error's first when both
// were read at one wake-up.
std::vector<Line> record_lines(const supervisor::Child& child, LeftOut (&left_out)[2]) {
    std::vector<Line> out;
    std::vector<Line> err;
    keep_lines(child.out(), out, left_out[0]);
    keep_lines(child.err(), err, left_out[1]);
    std::vector<Line> lines;
    lines.reserve(out.size() + err.size());
    std::merge(err.begin(), err.end(), out.begin(), out.end(), std::back_inserter(lines),
               [](const Line& a, const Line& b) { return a.time < b.time; });
    return lines;
}

class PlanRun {
  public:
    PlanRun(const Config& config, const std::vector<PlanEntry>& plan, Operator& person,
            Output& output)
        : config_(config), plan_(plan), person_(person), output_(output), jobs_(plan.size()),
          slots_(plan.size()) {
        for (size_t i = 0; i < plan.size(); ++i) {
            jobs_[i].record.entry = &plan[i];
            const Kind kind = plan[i].test->kind;
            slots_[i].devices = plan[i].test->devices;
            slots_[i].needs_operator =
                kind == Kind::operator_acted || kind == Kind::operator_judged;
        }
    }

    // The loop: start what may start, wait for input, a deadline or a signal, take what came.
    std::string run(Signals& signals) {
        output_.write(ktap_header(plan_.size()));
        for (;;) {
            for (int i; output_.queued() < queue_bound &&
                        (i = next_to_start(slots_, config_.jobs)) >= 0;) {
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
                } else if (job.asking) {
                    fds.push_back({person_.fd(), POLLIN, 0});
                    wake = std::min(wake, job.answer_deadline);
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
        if (failed && job.record.attempts <= plan_[i].retries) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", plan_[i].timeout);
            job.record.notes.push_back("attempt " + std::to_string(job.record.attempts) +
                                       (verdict == Verdict::timeout
                                            ? std::string(": TIMEOUT ") + limit + " seconds"
                                            : ": not ok: " + job.record.reason));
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
        if (slots_[i].needs_operator && !person_.present()) {
            finish(i, Verdict::skip,
                   person_.closed() ? "the operator's terminal closed" : "needs an operator");
            return;
        }
        Record& r = job.record;
        r.lines.clear();
        r.values.clear();
        r.status.reset();
        r.answer.clear();
        r.left_out[0] = r.left_out[1] = {};
        r.output_held = false;
        ++r.attempts;
        if (test.instruction) {
            person_.say(std::string(test.name) + ": " + test.instruction + "\n");
        }
        job.judge = std::make_unique<Judge>(plan_[i]);
        supervisor::Command command;
        command.argv = {config_.boardtest, test.name};
        command.time_limit = plan_[i].timeout;
        command.bounds = capture_bounds;
        Judge* judge = job.judge.get();
        command.on_line = [judge](const supervisor::Line& line) {
            judge->line(line.stream, line.text);
        };
        job.child = std::make_unique<supervisor::Child>(command);
        slots_[i].state = State::running;
    }

    // The record's lines and counts from the child's capture.
    void take_output(Job& job) {
        const supervisor::Child& child = *job.child;
        job.record.lines = record_lines(child, job.record.left_out);
        job.record.output_held = child.output_held();
        // The last lines are read after the end is seen.
        job.record.duration =
            std::max(child.seconds(), job.record.lines.empty() ? 0 : job.record.lines.back().time);
    }

    void serve(size_t i) {
        Job& job = jobs_[i];
        if (job.child) {
            job.child->service();
            if (job.child->done()) {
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
        if (judged.verdict == Verdict::pass && plan_[i].test->question) {
            if (!person_.present()) {
                finish(i, Verdict::fail, "the operator's terminal closed");
                return;
            }
            job.asking = true;
            job.pending = std::move(judged);
            job.answer_deadline = supervisor::now() + plan_[i].number("answer");
            person_.ask(std::string(plan_[i].test->name) + ": " + plan_[i].test->question +
                        " [y/n] ");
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
                job.record.answer = yes ? "operator answered yes" : "operator answered no";
                finish(i, yes ? Verdict::pass : Verdict::fail,
                       yes ? "" : "the operator answered no");
                return;
            }
            person_.say("Please answer y or n: ");
        }
        if (job.asking && supervisor::now() >= job.answer_deadline) {
            job.asking = false;
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", plan_[i].number("answer"));
            person_.say(std::string("\n") + plan_[i].test->name + ": no answer\n");
            job.record.answer = "no answer from the operator";
            finish(i, Verdict::fail,
                   std::string("no answer from the operator within ") + limit + " seconds");
        }
    }

    // Reports, in plan order, every result that is known and all before it are.
    void report_done() {
        while (reported_ < jobs_.size() && slots_[reported_].state == State::done) {
            output_.write(ktap_result(reported_ + 1, jobs_[reported_].record));
            ++reported_;
        }
    }

    const Config& config_;
    const std::vector<PlanEntry>& plan_;
    Operator& person_;
    Output& output_;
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
                             std::string& stopped_by) {
    PlanRun run(config, plan, person, output);
    stopped_by = run.run(signals);
    if (!stopped_by.empty()) {
        run.stop(stopped_by);
    }
    std::vector<Record> records = run.records();
    output.write(ktap_totals(records));
    return records;
}

} // namespace run
