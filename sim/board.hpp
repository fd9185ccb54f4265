// The simulated board's base: a umockdev testbed holding the board's sysfs attributes and
// device nodes, a working directory and stand-in command-line tools, on which the real boardtest
// binary runs as a child process with a time limit, with faults and watches inside the tool. It
// knows no device model.
//
// Public: the tests include this header and those above it, as sim/NAME.hpp:
//   board.hpp    the base: testbed, runs, faults, input event records
//   paths.hpp    where the board keeps the attributes and nodes the tool uses
//   display.hpp, chip.hpp, gps.hpp (with receiver.hpp), touch.hpp   the device models
//   healthy.hpp  the healthy board, assembled from the models
// Every other header of sim/ is the simulator's own (the rooms behind the base, the models'
// shared parts, simboard's console) and may change without a test noticing.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace sim {

struct TracePlan;

// How a sysfs attribute misbehaves. We run as root, so permission bits deny nothing: each
// fault is made from something that fails for every user.
enum class Fault {
    missing,    // no such file: every open fails (ENOENT)
    directory,  // a directory: a read-write open fails (EISDIR), a read-only open works and its
                // reads fail (EISDIR)
    failing_io, // opens for reading and writing, every read and write fails (EIO)
};

// What one run of the tool did (out, err, status, timed_out, seconds, out_arrivals, time_of()),
// with what the board's fixtures saw.
struct Result : base::RunResult {
    // What the board's faults and watches failed to do (one sentence each, naming the fixture),
    // or why the tool could not be started or traced; empty when every fixture did its part.
    // A run with a fixture error shows nothing about the tool.
    std::string fixture_error;
    // With RunOptions::pass_on_signals: the signal that stopped us and went on to the tool.
    int signal_passed_on = 0;
};

struct RunOptions {
    double time_limit = 30;    // seconds, after which the whole process group is killed
    bool pass_through = false; // the child writes to our own standard output and error
    bool out_to_file = false;  // standard output goes to a file (read back after the run)
    std::vector<std::pair<std::string, std::string>> environment; // added to the child's
    // A SIGTERM, SIGINT or SIGHUP that we get during the run goes on to the tool's whole process
    // group, and the run ends (the caller then goes the way the signal says).
    bool pass_on_signals = false;
    // A terminal (the child's side of a pty) that becomes the child's standard input, output and
    // error and its controlling terminal, in a session of its own whose id is the child's process
    // id. Used with pass_through.
    int terminal = -1;
    // With a terminal: false keeps it out of our session, as the child's standard input, output
    // and error only, so that a program in the child's session can take it as its own controlling
    // terminal (a shell in a PID namespace, whose process groups must be its own to switch jobs).
    bool controlling_terminal = true;
    // Seconds added to the time the device models are given: a board that runs one program
    // after another (a console's sessions) keeps its models' time going on.
    double model_time_offset = 0;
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
    // Turns an attribute, or a device node, into a faulty one.
    void break_node(std::string_view sys_path, Fault fault);
    // What an attribute holds now: plain files keep every byte written to them, at the offset
    // of the writing descriptor, so the tests can see what the tool wrote.
    std::string contents(std::string_view sys_path) const;

    // A FIFO at a board path (whatever stood there goes); returns where it lives on the host.
    std::string fifo(std::string_view board_path);

    // An attribute that holds the next of `values` at each fresh open: a FIFO that the board
    // serves once per reader, so that every open reads one whole value and then its end. The
    // last value is served again once the others are used up.
    void attribute_sequence(std::string_view sys_path, std::vector<std::string> values);

    // Adds a device from a umockdev description (the format umockdev-record writes).
    void add_device(std::string_view description);
    // Adds an evdev input device node (a pty) at /dev/input/eventN.
    void add_input_device(int number, std::string_view name);
    // The device side (pty master) of a pty-backed node, owned by the testbed.
    int device_fd(std::string_view dev_path);
    // Writes bytes to the device side of a pty-backed node: what the tool will read from it.
    void feed(std::string_view dev_path, std::string_view bytes);
    // Feeds `bytes` to the node `seconds` after the run has started.
    void feed_at(double seconds, std::string dev_path, std::string bytes);

    // Answers the ioctl requests on a device node with `handler` (the board takes its
    // reference); `keep` stays alive as long as the handler is attached.
    void attach_ioctl(const std::string& dev_path, UMockdevIoctlBase* handler,
                      std::shared_ptr<void> keep);

    // Faults and watches inside the tool: the board then runs it under ptrace (x86-64 only).
    // Each must do its part in the run, or the run reports a fixture error naming it: a fault
    // that never matched, a watch that was never armed or (unless `must_fire` is false) never
    // saw a store.
    //
    // Makes the first system call for which `matches` holds fail with `error`, without running
    // it. `matches` gets the tool's process id and the call's number and six arguments.
    using SyscallMatch = std::function<bool(int pid, long number, const unsigned long (&args)[6])>;
    void fail_syscall(SyscallMatch matches, int error, std::string name = {});
    // Calls `on_write` each time the tool stores into the `length` bytes (1, 2, 4 or 8, aligned)
    // at `file_offset` of the file behind `board_path`, once the tool has that part of the file
    // mapped, right after the store and before the tool goes on. The watched page is read-only
    // inside the tool: each store into it stops the tool for a moment.
    void watch_writes(std::string board_path, uint64_t file_offset, int length,
                      std::function<void()> on_write, std::string name = {}, bool must_fire = true);

    // A device model that acts while the tool runs: called over and over, every few
    // milliseconds, with the seconds since the start and the tool's process id.
    using Model = std::function<void(double seconds, int pid)>;
    void add_model(Model model);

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
    // Makes the directories above a board path and removes whatever stands there; returns the
    // host path.
    std::string clear_place(std::string_view board_path) const;

    struct Attached {
        std::string dev_path;
        UMockdevIoctlBase* handler;
        std::shared_ptr<void> keep;
    };
    std::vector<Attached> attached_;
    std::vector<Model> models_;
    UMockdevTestbed* testbed_;
    std::unique_ptr<TracePlan> plan_;
    std::string root_;
    std::string bin_;
    std::string work_;
};

// Removes the testbeds in $TMPDIR whose process no longer runs: each board marks its testbed
// with its process's id and start time, and one killed outright leaves it behind.
void remove_abandoned_boards();

// The boardtest binary under test: $BOARDTEST_BINARY, or the one built beside the simulator.
std::string boardtest_binary();

// The ELF header's class (1: 32-bit, 2: 64-bit) and machine of a program; zeros when the file
// is no ELF program. A run starts a program of another machine (the ARM build) under qemu-arm.
struct ElfKind {
    unsigned char word_class = 0;
    unsigned machine = 0;
};
ElfKind elf_kind(const std::string& program);

// The size of one input event record in the tool's build: the kernel's struct input_event has
// a 64-bit time stamp on a 64-bit build (24 bytes) and a 32-bit one on the 32-bit board (16).
size_t input_event_size();
// One input event record as the tool's architecture lays it out (little-endian).
std::string input_event(uint16_t type, uint16_t code, int32_t value, uint32_t sec = 0,
                        uint32_t usec = 0);

// A key going down, then the synchronisation record that ends the frame.
std::string key_press(uint16_t code);
// The same key going up a tenth of a second later.
std::string key_release(uint16_t code);

} // namespace sim
