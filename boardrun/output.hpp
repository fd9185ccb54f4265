// boardrun's own output, which must never hold up its loop: the report goes to standard output
// through a queue that a writer thread empties, so a console that is slow, paused or never read
// delays the text but not the time limits, signals or the operator's questions.
#pragma once

#include "options.hpp"
#include "report.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace run {

class Output {
  public:
    // Writes to `fd`; writes one byte to `wake` (a pipe the loop polls) when the queue has
    // emptied or a write failed.
    Output(int fd, int wake);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Queues `text`; never blocks. Dropped once a write failed.
    void write(std::string text);
    // Bytes queued and not yet written.
    size_t queued() const;
    // The errno of the write that failed, 0 while none did.
    int error() const;

  private:
    void run();

    int fd_;
    int wake_;
    mutable std::mutex mutex_;
    std::condition_variable more_;
    std::string queue_;
    size_t writing_ = 0; // bytes taken by the writer and not yet written
    int error_ = 0;
};

// One plan entry's text while it runs: the earliest running test's lines go out as KTAP
// diagnostics as they pass (so the report keeps plan order), and a heartbeat when it is silent
// (`# GPS: running, 30 s of 120 s`); a test that becomes the earliest while it runs sends what it
// held so far first. Its result then leaves out what went out live. With -q nothing goes out
// before a result.
class Live {
  public:
    // Before anything else: where the text goes, how much, and the queue's bound past which
    // live lines are counted instead of queued.
    void setup(Output& output, Verbosity verbosity, size_t bound);

    // An attempt of `test` starts with time limit `limit`; `earliest` when every test before it
    // is reported. The record's notes (earlier attempts) not yet sent go first.
    void started(const char* test, double limit, bool earliest, const Record& record);
    // A line of the running attempt, as it passes.
    void line(std::string_view text, bool cut);
    // The heartbeat, when it is due; when the next one is (a huge time when none is).
    void heartbeat();
    double next_heartbeat() const;
    // The attempt's process ended.
    void attempt_ended();
    // A note (an attempt that will be run again) was added to the record.
    void note(const Record& record);
    // Every test before this one is reported now.
    void earliest(const Record& record);
    // The test's result as KTAP, without what already went out.
    std::string result(size_t number, Record& record);

    static constexpr size_t backlog_bound = 64 * 1024;

  private:
    void send_notes(const Record& record);
    void send(std::string text);

    Output* output_ = nullptr;
    Verbosity verbosity_ = Verbosity::normal;
    size_t bound_ = 0;
    const char* test_ = "";
    double limit_ = 0;
    double start_ = 0;
    double last_ = 0;
    bool running_ = false;
    bool live_ = false;
    size_t notes_sent_ = 0;
    std::string backlog_;       // lines held while another test is the earliest
    uint64_t backlog_left_ = 0; // lines past the backlog's bound
    uint64_t unsent_ = 0;       // live lines not queued while the console was slow
};

} // namespace run
