// Small pieces of process plumbing shared by the tests: an owned file descriptor, and the
// child-process and pause helpers that keep a captured log in the order things happened.
#pragma once

#include <utility>

namespace io {

// Owns one file descriptor; a failed open (-1) is kept as is, so a test can go on with it and
// let the next read or write fail, as the board tests do.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~Fd() {
        reset();
    }

    int get() const noexcept {
        return fd_;
    }
    bool ok() const noexcept {
        return fd_ >= 0;
    }
    // Hands the descriptor over to the caller, who closes it.
    int release() noexcept {
        return std::exchange(fd_, -1);
    }
    // Closes the descriptor now (before the process ends itself, say) and keeps `fd`.
    void reset(int fd = -1) noexcept;

  private:
    int fd_;
};

// Standard output goes out unbuffered when it is not a terminal, so that a pipe or a file shows
// every line, and every part line such as a prompt, at the moment it is printed.
void setup_stdout();

// Runs a command line through the system shell and waits for it; standard output is flushed
// first so that what was printed before lands before the command's own output.
void run_shell(const char* command);

// Whole-second pause; whatever was printed before is out first.
void pause_seconds(unsigned seconds);

} // namespace io
