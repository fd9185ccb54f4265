// The emulated board: qemu-system-arm running Debian's armmp kernel with the board's devices
// (framebuffer and virtual consoles, keys, touch panel, the GPS receiver's 16550, LEDs and
// backlight) and the ARM build of boardtest, booted once and driven from the host.
#pragma once

#include <base/io.hpp>
#include <base/result.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace supervisor {
class Child;
}

namespace vm {

// What one command on the board did (its seconds: from the request to the command's end).
using Result = base::RunResult;

struct RunOptions {
    double time_limit = 60;    // seconds, after which the command's process group is killed
    bool pass_through = false; // its output goes to our own standard output and error as well
    // Called every few milliseconds while the command runs, with the seconds since the request
    // and the standard output so far: the tests press keys and speak as devices from here.
    std::function<void(double seconds, const std::string& out)> model;
};

// A screendump: 8-bit red, green and blue per pixel, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    // How many pixels have exactly this colour.
    size_t count(uint8_t red, uint8_t green, uint8_t blue) const;
};

// A signal of stop_on_signals() came while a session waited: the session is stopped (the board
// powered off, its folder removed) by the time the owner catches this.
struct Interrupted : std::runtime_error {
    explicit Interrupted(int signal);
    int signal;
};

// From now on SIGHUP, SIGINT and SIGTERM make a session's waits (the boot, a command, a QMP
// answer) throw Interrupted, so that the owner's destructors power the board off; the owner
// then ends as the signal asked (signal(SIG_DFL) and raise). Without it those signals kill the
// owner as they would, and qemu goes with it all the same (see Session), leaving its folder to
// the next start.
void stop_on_signals();

// The files vm/prepare makes: $BOARDTEST_VM_DIR, or build-vm at the top of the source tree.
std::string default_dir();

// The start of the name of a run folder whose session process `owner` holds: run-PID-START.
// (START: when the process started, so that a process ID used again names another owner.)
std::string run_folder_prefix(pid_t owner);

// `text` quoted for the board's shell.
std::string quoted(std::string_view text);

class Session {
  public:
    // Boots the board from the files in `dir`; throws when it does not come up. The kernel's
    // console goes to `dir`/console.log; qemu's sockets to a run folder in `dir` named after
    // this process (run-PID-START.XXXXXX). Run folders whose owner has ended are removed first.
    //
    // qemu runs under the supervisor (supervisor/), whose guardian kills it within milliseconds
    // of this process's end, whatever ends it (a signal, SIGKILL, a crash); the run folder goes
    // with the destructor, or at the next start.
    explicit Session(const std::string& dir = default_dir());
    // Powers the board off (killing it when it has not gone within a second).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs a shell command line (no newline in it) on the board, standard input /dev/null,
    // working directory /root.
    Result run(const std::string& command, const RunOptions& options = {});

    // A key of the keyboard going down or up, by QEMU key code ("f1", "ret", ...).
    void key(const char* qcode, bool down);
    // The machine's power button, pressed and released.
    void power_button();
    // The touch panel: the pen at (x, y), 0..32767 on both axes, touching or lifted.
    void touch(int x, int y, bool down);
    // What the display shows now.
    Picture screendump();
    // Saves what the display shows now as a PNG picture.
    void save_png(const std::string& path);

    // The host end of the GPS receiver's serial line.
    int serial_line() const {
        return serial_.get();
    }
    // Seconds from qemu's start until the board took commands.
    double boot_seconds() const {
        return boot_seconds_;
    }

  private:
    // Sends one QMP command and gives its "return" value; throws on an "error".
    nlohmann::json qmp(const nlohmann::json& command);
    void send(const std::string& line);
    // Reads the agent's frames for up to `wait_ms`; appends them to frames_.
    bool receive(int wait_ms);
    bool running();
    void stop();

    std::string dir_;
    std::string run_dir_;
    std::unique_ptr<supervisor::Child> qemu_;
    std::string qemu_said_; // its standard error and output once it ended
    io::Fd qmp_;
    io::Fd agent_;
    io::Fd serial_;
    std::string agent_input_;
    std::string qmp_input_;
    double boot_seconds_ = 0;
    int dumps_ = 0;
};

} // namespace vm
