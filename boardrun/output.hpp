// boardrun's own output, which must never hold up its loop: the report goes to standard output
// through a queue that a writer thread empties, so a console that is slow, paused or never read
// delays the text but not the time limits, signals or the operator's questions.
#pragma once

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

} // namespace run
