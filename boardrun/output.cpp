/*
 * Moves report text to a file descriptor on a separate thread, and decides which text goes out
 * while a test still runs. Callers append to `queue_` under `mutex_`; the writer thread swaps the
 * whole queue out and writes it with the mutex released, so a stalled console does not block a
 * caller. Live sits on top: `line` sends a diagnostic at once or holds it in `backlog_` until
 * `earliest` turns the entry live, and `result` then prints only what has not gone out. `setup`
 * must come first, because sending goes through `output_`.
 */
#include "output.hpp"

#include <base/io.hpp>
#include "supervisor.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace run {

Output::Output(int fd, int wake) : fd_(fd), wake_(wake) {
    // The thread lives as long as the process: boardrun may end while a write still waits on
    // a console nobody reads.
    std::thread([this] { run(); }).detach();
}

void Output::write(std::string text) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The writer thread ends after a failure, so text queued later would pile up with nobody
        // to drain it.
        if (error_ != 0) {
            return;
        }
        queue_ += text;
    }
    more_.notify_one();
}

size_t Output::queued() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + writing_;
}

int Output::error() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void Output::run() {
    std::string chunk;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            writing_ = 0;
            // The loop may be holding tests back until queued() falls, so it is woken once the
            // queue is dry.
            if (queue_.empty()) {
                const unsigned char byte = 0;
                [[maybe_unused]] const ssize_t n = ::write(wake_, &byte, 1);
            }
            more_.wait(lock, [this] { return !queue_.empty(); });
            // `chunk` is empty here, so the swap leaves an empty queue. `writing_` takes over the
            // count under the same lock, so queued() does not dip while the bytes are still
            // unwritten.
            chunk.swap(queue_);
            queue_.clear();
            writing_ = chunk.size();
        }
        size_t at = 0;
        while (at < chunk.size()) {
            const ssize_t n = ::write(fd_, chunk.data() + at, chunk.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A write that returns 0 sets no errno; EIO stands in, since 0 in `error_` means
                // no failure.
                const int error = n < 0 ? errno : EIO;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    error_ = error;
                    queue_.clear();
                    writing_ = 0;
                }
                const unsigned char byte = 0;
                [[maybe_unused]] const ssize_t w = ::write(wake_, &byte, 1);
                return;
            }
            at += static_cast<size_t>(n);
            const std::lock_guard<std::mutex> lock(mutex_);
            // After 4096 of 10000 bytes, queued() counts 5904 for this chunk.
            writing_ = chunk.size() - at;
        }
        chunk.clear();
    }
}

void Live::setup(Output& output, Verbosity verbosity, size_t bound) {
    output_ = &output;
    verbosity_ = verbosity;
    bound_ = bound;
}

void Live::send(std::string text) {
    if (output_->queued() < bound_) {
        output_->write(std::move(text));
    } else {
        ++unsent_;
    }
}

void Live::send_notes(const Record& record) {
    // `notes_sent_` carries over between attempts, so a note goes out once. Notes bypass the bound
    // in send(), because result() leaves them out as already sent.
    for (; notes_sent_ < record.notes.size(); ++notes_sent_) {
        output_->write("# " + clean(record.notes[notes_sent_]) + "\n");
    }
}

void Live::started(const char* test, double limit, bool earliest, const Record& record) {
    test_ = test;
    limit_ = limit;
    start_ = last_ = supervisor::now();
    running_ = true;
    backlog_.clear();
    backlog_left_ = 0;
    if (verbosity_ != Verbosity::quiet && earliest) {
        live_ = true;
        send_notes(record);
    }
}

void Live::line(std::string_view text, bool cut) {
    last_ = supervisor::now();
    if (verbosity_ == Verbosity::quiet) {
        return;
    }
    std::string diagnostic = "# " + clean(text) + (cut ? " [cut]\n" : "\n");
    if (live_) {
        send(std::move(diagnostic));
    } else if (backlog_.size() + diagnostic.size() <= backlog_bound) {
        backlog_ += diagnostic;
    } else {
        ++backlog_left_;
    }
}

double Live::next_heartbeat() const {
    if (!live_ || !running_ || verbosity_ == Verbosity::quiet) {
        return 1e300;
    }
    return last_ + (verbosity_ == Verbosity::verbose ? 5 : 30);
}

void Live::heartbeat() {
    const double now = supervisor::now();
    if (now < next_heartbeat()) {
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "# %s: running, %.0f s of %g s\n", test_,
                  std::floor(now - start_), limit_);
    send(text);
    last_ = now;
}

void Live::attempt_ended() {
    running_ = false;
}

void Live::note(const Record& record) {
    if (live_) {
        send_notes(record);
    }
}

void Live::earliest(const Record& record) {
    if (live_ || !running_ || verbosity_ == Verbosity::quiet) {
        return;
    }
    live_ = true;
    send_notes(record);
    output_->write(std::move(backlog_));
    backlog_.clear();
    // Lines the backlog could not hold join the live ones that were skipped, so result() reports
    // one total.
    unsent_ += backlog_left_;
    backlog_left_ = 0;
}

std::string Live::result(size_t number, Record& record) {
    if (!live_) {
        return ktap_result(number, record);
    }
    // The record stays whole for the JSON: what went out is set aside while the result is made.
    std::vector<Line> lines;
    std::vector<std::string> notes;
    lines.swap(record.lines);
    notes.swap(record.notes);
    // With three notes and two sent, only the third is left for the result.
    record.notes.assign(notes.begin() + static_cast<std::ptrdiff_t>(notes_sent_), notes.end());
    if (unsent_ > 0) {
        Line gap{};
        gap.text = "... " + std::to_string(unsent_) +
                   " lines not shown while the console was slow (the record keeps the first and "
                   "the last) ...";
        record.lines.push_back(std::move(gap));
    }
    std::string text = ktap_result(number, record);
    record.lines.swap(lines);
    record.notes.swap(notes);
    return text;
}


} // namespace run
