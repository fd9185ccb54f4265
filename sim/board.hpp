// The simulated board: a umockdev testbed holding the board's sysfs attributes and device
// nodes, a working directory and stand-in command-line tools, on which the real boardtest
// binary runs as a child process with a time limit.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

// How a sysfs attribute misbehaves. We run as root, so permission bits deny nothing: each
// fault is made from something that fails for every user.
enum class Fault {
    missing,    // no such file: every open fails (ENOENT)
    directory,  // a directory: a read-write open fails (EISDIR), a read-only open works and its
                // reads fail (EISDIR)
    failing_io, // opens for reading and writing, every read and write fails (EIO)
};

// What one run of the tool did.
struct Result {
    std::string out;
    std::string err;
    int status = -1; // exit status; 128 + signal number when killed
    bool timed_out = false;
    double seconds = 0; // from start to exit

    // When each piece of standard output arrived: the offset just past it, and the time.
    std::vector<std::pair<size_t, double>> out_arrivals;

    // Seconds from the start until the nth (0-based) occurrence of `text` had fully arrived on
    // standard output; a negative value when there is no such occurrence.
    double time_of(std::string_view text, size_t nth = 0) const;
};

struct RunOptions {
    double time_limit = 30;    // seconds, after which the whole process group is killed
    bool pass_through = false; // the child writes to our own standard output and error
    std::vector<std::pair<std::string, std::string>> environment; // added to the child's
};

class Board {
  public:
    Board();
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The testbed's root: its sys/ and dev/ stand in for /sys and /dev.
    const std::string& root() const {
        return root_;
    }
    // Where a /sys or /dev path of the board lives inside the testbed.
    std::string host_path(std::string_view board_path) const;

    // Creates a sysfs attribute (and the directories above it) holding `text`.
    void attribute(std::string_view sys_path, std::string_view text);
    // Turns an attribute into a faulty one.
    void break_attribute(std::string_view sys_path, Fault fault);
    // What an attribute holds now: plain files keep every byte written to them, at the offset
    // of the writing descriptor, so the tests can see what the tool wrote.
    std::string contents(std::string_view sys_path) const;

    // Puts one of the stand-in tools (phonectl, ...) on the child's search path.
    void add_tool(std::string_view name);

    // The child's working directory, empty at first.
    const std::string& work_dir() const {
        return work_;
    }
    void work_file(std::string_view name, std::string_view text);
    // A link to the tool in the working directory, as a board has for each test; returns its
    // full path.
    std::string link_tool(std::string_view name);

    // Runs `program` (the boardtest binary when empty) with the argument vector `argv` (its
    // slot 0 included) on this board.
    Result run(const std::string& program, const std::vector<std::string>& argv,
               const RunOptions& options = {});
    // Runs boardtest with `args` after its own path.
    Result run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

  private:
    void block_unprovided_devices();

    UMockdevTestbed* testbed_;
    std::string root_;
    std::string bin_;
    std::string work_;
};

// The boardtest binary under test: $BOARDTEST_BINARY, or the one built beside the simulator.
std::string boardtest_binary();

// A board whose every device is present and healthy, as simboard runs the tool on.
void make_healthy(Board& board);

} // namespace sim
