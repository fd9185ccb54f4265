// The supervisor: starts a program as a child in a process group of its own, with descriptors
// 0, 1 and 2 only, captures its standard output and standard error with their arrival times and
// within bounds, hands every line to the caller as it passes, enforces a time limit, and kills
// the whole group and reaps it. Each child costs one process creation (a clone that shares the
// owner's memory until the exec, as posix_spawn makes it), and is a child subreaper where the
// kernel has them, so that orphans below it stay below it. Nothing of the group outlives its
// owner, even one killed with SIGKILL: one guardian per owner, holding a socket from it, kills
// every group it was told of when the socket closes (docs/boardrun.md says why).
//
// Nothing blocks but finish(): an owner with many children polls the descriptors that fds()
// lists, calls service() when one is ready or next_wakeup() has come, and reads the results
// once done() holds.
//
//     supervisor::adopt_orphans(); // when every child of the process is the supervisor's
//     supervisor::Command command;
//     command.argv = {"/usr/bin/boardtest", "GPS"};
//     command.time_limit = 120;
//     supervisor::Child child(command);
//     while (!child.done()) {
//         std::vector<pollfd> fds;
//         child.fds(fds);
//         ::poll(fds.data(), fds.size(), supervisor::poll_timeout(child.next_wakeup()));
//         child.service();
//     }
#pragma once

#include <base/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace supervisor {

// Makes this process the reaper of its children's orphans (Linux 3.4's child subreaper): a
// test's daemon that left its group and session and whose parent ended comes back here instead
// of to init, and is killed and reaped once that child is done. Only for an owner whose children
// all come from the supervisor (boardrun): any other child it has would be taken for an orphan.
// False where the kernel has no subreaper (then such a daemon is out of reach once its parent
// ended).
bool adopt_orphans();

// Seconds on the monotonic clock.
double now();
// A wait until `when` (a now() value) as poll's timeout in milliseconds: never negative, never
// short of `when`, at most an hour.
int poll_timeout(double when);

using base::Arrivals;
using base::time_of;

enum class Stream { out, err };

// One line as it passes, or as kept: without its newline; `cut` when it was longer than the
// bound and only its start is here.
struct Line {
    Stream stream = Stream::out;
    double time = 0; // seconds from the child's start until the line was complete
    std::string_view text;
    bool cut = false;
};

constexpr size_t unbounded = std::numeric_limits<size_t>::max();

// How much of each stream is kept: its first `head` bytes and its last `tail` bytes; what lies
// between is counted, not kept. A line longer than `line` bytes reaches the line callback cut.
struct Bounds {
    size_t head = unbounded;
    size_t tail = 0;
    size_t line = unbounded;
};

// One stream's output as kept.
class Capture {
  public:
    Capture(Stream stream, const Bounds& bounds);

    void add(std::string_view bytes, double time);

    Stream stream() const {
        return stream_;
    }
    // Everything that arrived, kept or not.
    uint64_t bytes() const {
        return total_;
    }
    uint64_t left_out_bytes() const;
    // Newlines among the bytes left out.
    uint64_t left_out_lines() const;
    // The first part, then the last part; the whole output when nothing was left out.
    std::string text() const;
    // Arrivals over text().
    Arrivals arrivals() const;
    // The lines of what is kept, each with the time it was complete, cut at `line_bound`; a
    // line that runs into the part left out is shown cut. `gap` is called once, where the part
    // left out lies, when there is one.
    void lines(size_t line_bound, const std::function<void(const Line&)>& each,
               const std::function<void()>& gap) const;

  private:
    void trim_tail();

    Stream stream_;
    size_t head_limit_;
    size_t tail_limit_;
    bool coalesce_;
    std::string head_;
    Arrivals head_arrivals_;
    std::string tail_;        // bytes from the absolute offset tail_start_
    uint64_t tail_start_ = 0; // == head_.size() while nothing was left out
    bool tail_at_line_start_ = true;
    std::vector<std::pair<uint64_t, double>> tail_arrivals_; // absolute ends
    uint64_t total_ = 0;
    uint64_t left_out_lines_ = 0;
};

// Cuts a stream into lines as its bytes arrive and hands each to a callback; keeps at most
// `bound` bytes of a line.
class LineCutter {
  public:
    LineCutter(Stream stream, size_t bound) : stream_(stream), bound_(bound) {}
    void feed(std::string_view bytes, double time, const std::function<void(const Line&)>& each);
    // The stream's end: a last line without a newline comes out.
    void finish(double time, const std::function<void(const Line&)>& each);

  private:
    Stream stream_;
    size_t bound_;
    std::string part_;
    bool cut_ = false;
    bool pending_ = false; // bytes of a line have come (the part may be empty)
};

// For Command::input, ::out and ::err.
constexpr int null_device = -1; // input: /dev/null
constexpr int captured = -1;    // out, err: a pipe the supervisor reads
constexpr int inherited = -2;   // the owner's own descriptor

struct Command {
    // The program: run as it is when it holds a '/', else found on PATH; empty: argv[0].
    std::string program;
    std::vector<std::string> argv; // its slot 0 included
    // NAME=value each; none: the owner's environment.
    std::optional<std::vector<std::string>> environment;
    std::string directory;   // empty: the owner's
    int input = null_device; // or a descriptor, or inherited
    int out = captured;      // or a descriptor, or inherited
    int err = captured;
    // A terminal that becomes standard input, output and error (unless out or err is set
    // otherwise) and the controlling terminal, in a session of the child's own.
    int terminal = -1;
    // A session of the child's own (setsid) in place of a process group, without a terminal.
    bool session = false;
    // The child stops for the owner at its exec (PTRACE_TRACEME); the owner then waits for it
    // with wait_once() and tells ended() its end.
    bool traced = false;
    double time_limit = 0; // seconds; 0: none
    // After the child ended, its output is read this much longer at most; what still holds it
    // then (a daemon that left the session) is killed.
    double grace = 1;
    Bounds bounds;
    // Every line of both streams as it passes, standard error's before standard output's when
    // both have some.
    std::function<void(const Line&)> on_line;
    // Every piece of both streams as it is read, as it is, with the seconds since the start.
    std::function<void(Stream, std::string_view, double)> on_output;
};

class Child {
  public:
    // Starts the command. When it cannot start, start_error() says why and the child is done
    // with exit status 127.
    explicit Child(const Command& command);
    // Kills the group and reaps it if that has not happened.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const {
        return pid_;
    }
    const std::string& start_error() const {
        return start_error_;
    }

    // Appends the descriptors to wait on for input (and the guardian's, for its end).
    void fds(std::vector<pollfd>& fds) const;
    // When service() is next due even without input (a now() value; infinity when never).
    double next_wakeup() const;
    // Reads what has arrived, notes the child's end, kills the group at the time limit (with
    // every process below the child) and closes the output at the end of the grace period;
    // once done(), finishes (below). Never blocks but on the reap of a killed process.
    void service();
    // The child ended, its output is read, and (once service() or finish() saw it so) the child
    // is reaped, its group killed and forgotten by the guardian, and, for an owner that adopts
    // orphans, every orphan that came back to it killed and reaped.
    bool done() const;

    // For a traced child: one waitpid (blocking or not); the raw status, stops included.
    std::optional<int> wait_once(bool block);
    // For a traced child: its end, as wait_once() gave it.
    void ended(int wait_status);

    // Sends `signal` to the whole group.
    void signal(int signal) const;
    // Kills the group with every process below the child (the owner stops it), reaps it and
    // reads what is left; blocks only on the reap of a killed process.
    void finish();

    // Results.
    bool exited() const {
        return ended_;
    }
    int wait_status() const {
        return wait_status_;
    }
    // The exit status, or 128 + the signal's number.
    int status() const;
    bool timed_out() const {
        return timed_out_;
    }
    // Its output stayed open after it ended (a daemon held it) and was closed after the grace.
    bool output_held() const {
        return output_held_;
    }
    // Seconds from the start to the end (or to now while it runs).
    double seconds() const;
    double started() const {
        return started_;
    }
    const Capture& out() const {
        return out_;
    }
    const Capture& err() const {
        return err_;
    }

  private:
    struct Stream_ {
        int fd = -1;
        uint64_t inode = 0;
        LineCutter cutter;
    };
    bool read_stream(Stream_& stream, Capture& capture, double time);
    void close_stream(Stream_& stream, Capture& capture, double time);
    void end(int wait_status, bool zombie);
    void kill_group();
    void kill_all();
    void close_output();

    pid_t pid_ = -1;
    int pidfd_ = -1; // readable once the child ended (none on old kernels, or when traced)
    std::string start_error_;
    std::function<void(const Line&)> on_line_;
    std::function<void(Stream, std::string_view, double)> on_output_;
    bool traced_;
    double started_ = 0;
    double deadline_ = 0; // 0: none
    double grace_;
    double end_time_ = 0;
    bool ended_ = false;
    bool zombie_ = false; // ended, not reaped yet
    bool timed_out_ = false;
    bool output_held_ = false;
    int wait_status_ = 0;
    Capture out_;
    Capture err_;
    Stream_ out_stream_;
    Stream_ err_stream_;
};

} // namespace supervisor
