// Small pieces of process plumbing shared by the tests: owners of a file descriptor, a memory
// mapping and a stream, the one way a test ends the process, and the child-process and pause
// helpers that keep a captured log in the order things happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/types.h>
#include <utility>

namespace io {

// Owns one file descriptor; a failed open (-1) is kept as is, so a test can go on with it and
// let the next read or write fail, as the board tests do.
class Fd {
  public:
    constexpr Fd() noexcept : fd_(-1) {}
    constexpr explicit Fd(int fd) noexcept : fd_(fd) {}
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
    [[nodiscard]] int release() noexcept {
        return std::exchange(fd_, -1);
    }
    // Closes the descriptor now (before the process ends itself, say) and keeps `fd`.
    void reset(int fd = -1) noexcept;

  private:
    int fd_;
};

// Owns one shared mapping of a device or file and unmaps it when it goes. An empty mapping (a
// failed one among them) owns nothing.
class Mapping {
  public:
    constexpr Mapping() noexcept = default;
    // Maps `length` bytes of `fd` from `offset`, shared, with `protection` (PROT_READ and so on)
    // at an address the kernel chooses. When the kernel refuses, the mapping is empty and errno
    // says why, as mmap left it.
    static Mapping map(const Fd& fd, size_t length, int protection, off_t offset = 0) noexcept;

    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~Mapping() {
        reset();
    }

    explicit operator bool() const noexcept {
        return data_ != nullptr;
    }
    uint8_t* data() const noexcept {
        return data_;
    }
    size_t size() const noexcept {
        return size_;
    }
    // Unmaps now; the mapping is empty afterwards.
    void reset() noexcept;

  private:
    Mapping(uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Owns a buffered stream and closes it when it goes.
struct CloseFile {
    void operator()(std::FILE* file) const noexcept {
        std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Ends the process with `status`, as a test does on a fatal error: standard output and standard
// error are flushed first. Whatever the test still holds goes with the process.
[[noreturn]] void die(int status);

// The same, after releasing `first` and then each of `rest` (each by its reset()), in that order:
// for what a test must give back itself before it ends.
template <typename First, typename... Rest>
[[noreturn]] void die(int status, First& first, Rest&... rest) {
    first.reset();
    (rest.reset(), ...);
    die(status);
}

// A program's fatal error (boardrun's, the host programs'): main names the program and its status
// for its own errors once with set_program(); die(format, ...) then prints "PROGRAM: MESSAGE" on
// standard error, after what standard output holds, and ends the process with that status.
void set_program(const char* name, int error_status);
[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char* format, ...);

// Standard output goes out unbuffered when it is not a terminal, so that a pipe or a file shows
// every line, and every part line such as a prompt, at the moment it is printed.
void setup_stdout();

// Runs a command line through the system shell and waits for it; standard output is flushed
// first so that what was printed before lands before the command's own output.
void run_shell(const char* command);

// Whole-second pause; whatever was printed before is out first.
void pause_seconds(unsigned seconds);

} // namespace io
