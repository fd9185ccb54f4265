/*
 * Starts qemu in a private run folder and drives it over three Unix sockets: the agent's frames,
 * QMP's JSON lines and the GPS serial line. The constructor connects them, then waits for the
 * agent's 'R' frame; run() sends a request line and gathers frames through receive() and
 * take_frame() until the 'X' frame. Keys, touches and screendumps go through qmp() instead, so a
 * model can use them while a command runs. The waits look at one stop flag that the signal handler
 * sets. The destructor and a failed boot both end in stop().
 */
#include "session.hpp"

#include "supervisor.hpp"

#include <base/proc.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vm {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Connects to a socket that qemu serves, waiting for it to appear while qemu is `alive`.
io::Fd connect_to(const std::string& path, double wait_seconds,
                  const std::function<bool()>& alive) {
    const auto start = Clock::now();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because strcpy below also writes the terminating null: a path that
    // fills sun_path exactly would overrun it by one byte.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::strcpy(address.sun_path, path.c_str());
    for (;;) {
        // Each attempt takes a new socket, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.ok() &&
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        // Asked only after a failed attempt. The constructor's `alive` may also throw Interrupted,
        // which ends this wait early.
        if (!alive()) {
            throw std::runtime_error("qemu ended before it opened " + path);
        }
        if (since(start) > wait_seconds) {
            throw std::runtime_error("qemu's socket " + path + " did not open");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error, and so an exception here, where SIGPIPE would by default end the process.
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("the board's socket: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

// Gives the whole file when it is shorter than `bytes`, and an empty string when it cannot be
// opened. The cut counts bytes, so the first line may be partial.
std::string tail_of(const std::string& path, size_t bytes) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// One frame of the agent: type, then a 32-bit little-endian length and the payload.
bool take_frame(std::string& input, char& type, std::string& payload) {
    if (input.size() < 5) {
        return false;
    }
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        // Through unsigned char, because a plain char of 0x80 or more may be negative and would
        // set the higher bits too. The bytes 2C 01 00 00 give 44 + 256 = 300.
        length |= static_cast<uint32_t>(static_cast<unsigned char>(input[1 + i])) << (8 * i);
    }
    // The agent sends at most a pipe's read at a time.
    constexpr uint32_t largest = 1 << 16;
    // Checked before waiting for the payload: a garbled length would otherwise keep the caller
    // waiting for bytes that do not come.
    if (length > largest) {
        throw std::runtime_error("the board's agent sent a frame of " + std::to_string(length) +
                                 " bytes");
    }
    // Nothing is consumed until the frame is whole, so a caller can add bytes and try again: a
    // length of 300 needs 305 bytes in `input`.
    if (input.size() < 5 + length) {
        return false;
    }
    type = input[0];
    payload = input.substr(5, length);
    input.erase(0, 5 + length);
    return true;
}

// Removes the run folders in `dir` whose owner has ended: an owner killed with SIGKILL (or one
// that crashed) leaves its folder behind, while qemu went with it.
void remove_stale_runs(const std::string& dir) {
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        unsigned long pid = 0;
        // Names without this pattern are skipped, which keeps the kernel, the initrd and the
        // console log in the same folder.
        if (std::sscanf(name.c_str(), "run-%lu-", &pid) != 1 || pid == 0) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(pid);
        // The prefix is worked out anew for whatever process has that ID now. A folder
        // run-812-5000.x stays only while process 812 is the one with start 5000; a reused ID
        // gives another start, and the folder goes.
        if (name.rfind(run_folder_prefix(owner), 0) != 0) {
            std::filesystem::remove_all(entry.path(), error);
        }
    }
}

// Set by the handlers of stop_on_signals(); the session's waits look at it.
volatile std::sig_atomic_t stop_signal = 0;

// Only stores the number, as little else is allowed in a signal handler; the exception is thrown
// later, from check_stop_signal() in ordinary code.
extern "C" void note_stop_signal(int signal) {
    stop_signal = signal;
}

// Throws Interrupted once a signal of stop_on_signals() came.
void check_stop_signal() {
    // The flag is not cleared, so every later check throws again. stop() must therefore not call
    // anything that checks it, or the shutdown would be cut off.
    if (stop_signal != 0) {
        throw Interrupted(stop_signal);
    }
}

} // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(std::string("stopped by ") + strsignal(signal)), signal(signal) {}

void stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    ::sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress returns at once.
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ::sigaction(signal, &action, nullptr);
    }
}

size_t Picture::count(uint8_t red, uint8_t green, uint8_t blue) const {
    size_t n = 0;
    // The bound i + 2 leaves out a trailing incomplete pixel; each match adds 1 as a bool.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        n += rgb[i] == red && rgb[i + 1] == green && rgb[i + 2] == blue;
    }
    return n;
}

std::string default_dir() {
    const char* dir = std::getenv("BOARDTEST_VM_DIR");
    return dir ? dir : VM_DEFAULT_DIR;
}

std::string run_folder_prefix(pid_t owner) {
    // The final dot closes the start time, so that "run-12-34." does not match a folder named
    // "run-12-345.x".
    return "run-" + std::to_string(owner) + "-" + std::to_string(base::start_of_live(owner)) + ".";
}

std::string quoted(std::string_view text) {
    std::string q = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'. Empty text becomes '', still one
            // argument.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

Session::Session(const std::string& dir) : dir_(dir) {
    for (const char* file : {"vmlinuz", "initrd.cpio", "board.dtb"}) {
        if (!std::filesystem::exists(dir_ + "/" + file)) {
            throw std::runtime_error("no " + dir_ + "/" + file + ": run vm/prepare first");
        }
    }
    remove_stale_runs(dir_);
    std::string pattern = dir_ + "/" + run_folder_prefix(::getpid()) + "XXXXXX";
    // mkdtemp replaces the X's in `pattern` itself, so afterwards it holds the real name. run_dir_
    // is set only on success, since stop() deletes whatever it names.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a folder in " + dir_);
    }
    run_dir_ = pattern;
    // Kept outside the run folder, so it is still there for tail_of() after stop() has removed
    // that folder.
    const std::string console = dir_ + "/console.log";
    // The machine as vm/prepare made its device tree for.
    const std::vector<std::string> args = {
        "qemu-system-arm", "-M", "virt,highmem=off", "-m", "512", "-smp", "1", "-global",
        "virtio-mmio.force-legacy=false", "-nodefaults", "-no-user-config", "-nic", "none",
        "-no-reboot", "-display", "none", "-monitor", "none", "-serial", "file:" + console,
        "-kernel", dir_ + "/vmlinuz", "-initrd", dir_ + "/initrd.cpio", "-dtb", dir_ + "/board.dtb",
        "-append", "console=ttyAMA0 quiet video=VGA-1:480x640", "-qmp",
        "unix:" + run_dir_ + "/qmp,server=on,wait=off",
        // The panel: 480x640 at 16 bits a pixel.
        "-device", "cirrus-vga,romfile=",
        // The keys and the touch panel.
        "-device", "virtio-keyboard-device", "-device", "virtio-tablet-device",
        // The GPS receiver's line.
        "-chardev", "socket,id=gps,path=" + run_dir_ + "/gps,server=on,wait=off", "-device",
        "pci-serial,chardev=gps",
        // The agent's line.
        "-chardev", "socket,id=agent,path=" + run_dir_ + "/agent,server=on,wait=off", "-device",
        "virtio-serial-device", "-device", "virtserialport,chardev=agent,name=boardtest"};
    // Under the supervisor, in a process group of its own with a guardian that kills the group
    // when this process ends without stopping it (docs/boardrun.md). qemu's own messages are
    // kept for a failure's report.
    supervisor::Command command;
    command.argv = args;
    command.bounds.head = 4096;
    command.bounds.tail = 4096;
    // Taken before qemu starts: the boot time and the boot limit include the wait for the sockets.
    const auto start = Clock::now();
    qemu_ = std::make_unique<supervisor::Child>(command);
    try {
        if (!qemu_->start_error().empty()) {
            throw std::runtime_error("cannot run qemu-system-arm: " + qemu_->start_error());
        }
        // Each call also services qemu's supervisor, through running(), and looks for a stop
        // signal, so neither is left waiting while a socket is awaited.
        const auto alive = [this] {
            check_stop_signal();
            return running();
        };
        qmp_ = connect_to(run_dir_ + "/qmp", 30, alive);
        agent_ = connect_to(run_dir_ + "/agent", 30, alive);
        serial_ = connect_to(run_dir_ + "/gps", 30, alive);
        // QMP takes no other command until this one has ended its negotiation mode.
        qmp({{"execute", "qmp_capabilities"}});
        // The agent says it is ready once the board has booted.
        constexpr double boot_limit = 180;
        for (;;) {
            char type;
            std::string payload;
            // Tried before each wait, as a whole frame may already be in agent_input_.
            if (take_frame(agent_input_, type, payload)) {
                if (type != 'R') {
                    throw std::runtime_error("the board's agent spoke out of turn");
                }
                break;
            }
            if (!running()) {
                throw std::runtime_error("qemu ended during the boot");
            }
            if (since(start) > boot_limit) {
                throw std::runtime_error("the board did not boot within 180 s");
            }
            receive(100);
        }
        boot_seconds_ = since(start);
    } catch (const Interrupted&) {
        // Interrupted is a runtime_error too, so this handler must come first to keep its type for
        // the owner. stop() is called by hand because a constructor that throws gets no destructor
        // call.
        stop();
        throw;
    } catch (const std::runtime_error& e) {
        // Before the message is built: stop() is what fills qemu_said_, and the console log is
        // read once qemu has ended.
        stop();
        const std::string said = qemu_said_;
        throw std::runtime_error(std::string(e.what()) + (said.empty() ? "" : "; qemu said:\n") +
                                 said + "; the console's last lines:\n" + tail_of(console, 2000));
    }
}

Session::~Session() {
    stop();
}

bool Session::running() {
    if (!qemu_) {
        return false;
    }
    // The exit is noticed by servicing the child, so loops that wait for qemu's end must keep
    // calling this.
    qemu_->service();
    return !qemu_->exited();
}

void Session::stop() {
    // The board keeps nothing: it gets a second to power off before qemu is killed.
    if (running() && agent_.ok()) {
        try {
            send("P");
            const double deadline = supervisor::now() + 1;
            // The poll wakes for the child's descriptors, its next wakeup or the deadline,
            // whichever is first, so a quick power-off does not cost the full second.
            while (running() && supervisor::now() < deadline) {
                std::vector<pollfd> fds;
                qemu_->fds(fds);
                ::poll(fds.data(), fds.size(),
                       supervisor::poll_timeout(std::min(deadline, qemu_->next_wakeup())));
            }
        } catch (const std::runtime_error&) {
        }
    }
    if (qemu_) {
        qemu_->finish(); // kills the group if qemu still runs, and ends the guardian
        // Collected before the reset below destroys the child that holds the text.
        qemu_said_ = qemu_->err().text() + qemu_->out().text();
        qemu_.reset();
    }
    qmp_.reset();
    agent_.reset();
    serial_.reset();
    if (!run_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(run_dir_, ignored);
        // Cleared so that a second stop() finds nothing to remove.
        run_dir_.clear();
    }
}

void Session::send(const std::string& line) {
    write_all(agent_.get(), line + "\n");
}

// True only when bytes were added to agent_input_. A timeout or a poll cut short by a signal gives
// false; the next call then throws if that signal was a stop signal.
bool Session::receive(int wait_ms) {
    check_stop_signal();
    pollfd p{agent_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) {
        return false;
    }
    char buffer[65536];
    const ssize_t n = ::read(agent_.get(), buffer, sizeof buffer);
    if (n == 0) {
        throw std::runtime_error("the board's agent went away");
    }
    if (n > 0) {
        agent_input_.append(buffer, static_cast<size_t>(n));
    }
    return n > 0;
}

// Replies carry no identifier here, so the first "return" or "error" line is taken as this
// command's: one command must be answered before the next is sent.
nlohmann::json Session::qmp(const nlohmann::json& command) {
    const std::string name = command.at("execute").get<std::string>();
    write_all(qmp_.get(), command.dump() + "\n");
    const auto start = Clock::now();
    for (;;) {
        for (size_t end; (end = qmp_input_.find('\n')) != std::string::npos;) {
            const std::string line = qmp_input_.substr(0, end);
            qmp_input_.erase(0, end + 1);
            // Without exceptions, bad JSON gives a discarded value, which is no object and so is
            // caught by the next test.
            const auto reply = nlohmann::json::parse(line, nullptr, false);
            if (!reply.is_object()) {
                throw std::runtime_error("qemu's control socket said: " + line);
            }
            if (const auto value = reply.find("return"); value != reply.end()) {
                return *value;
            }
            if (const auto error = reply.find("error"); error != reply.end()) {
                throw std::runtime_error("qemu refused " + name + ": " + error->dump());
            }
            // The greeting and events are passed over.
        }
        // One reply is a line of a few hundred bytes.
        if (qmp_input_.size() > (1 << 20)) {
            throw std::runtime_error("qemu's control socket sent a line without end");
        }
        check_stop_signal();
        if (since(start) > 30) {
            throw std::runtime_error("qemu did not answer " + name);
        }
        pollfd p{qmp_.get(), POLLIN, 0};
        // Waits at most 100 ms at a time, so the stop signal and the 30 s limit above are looked
        // at regularly.
        if (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(qmp_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                throw std::runtime_error("qemu's control socket closed");
            }
            qmp_input_.append(buffer, static_cast<size_t>(n));
        }
    }
}

Result Session::run(const std::string& command, const RunOptions& options) {
    // The agent splits its input at newlines and would take the rest as a separate request.
    if (command.find('\n') != std::string::npos) {
        throw std::invalid_argument("a command for the board is one line");
    }
    Result result;
    const auto start = Clock::now();
    send("R " + command);
    bool killed = false;
    for (;;) {
        char type;
        std::string payload;
        while (take_frame(agent_input_, type, payload)) {
            if (type == 'O') {
                result.out += payload;
                // Pairs the output's total length with its arrival time: 10 bytes at 0.2 s and 5
                // more at 0.5 s give (10, 0.2) and (15, 0.5), so the byte at offset 12 came at 0.5
                // s.
                result.out_arrivals.emplace_back(result.out.size(), since(start));
                if (options.pass_through) {
                    (void)::write(STDOUT_FILENO, payload.data(), payload.size());
                }
            } else if (type == 'E') {
                result.err += payload;
                if (options.pass_through) {
                    (void)::write(STDERR_FILENO, payload.data(), payload.size());
                }
            } else if (type == 'X') {
                // The status is decimal text; a command ended by SIGKILL gives 128 + 9 = 137.
                result.status = std::atoi(payload.c_str());
                result.seconds = since(start);
                return result;
            }
        }
        const double now = since(start);
        // The kill is sent once and the loop goes on, because the agent still reports the end with
        // an 'X' frame. With a limit of 60 s, the board is given up after 90 s.
        if (!killed && now > options.time_limit) {
            send("K");
            killed = true;
            result.timed_out = true;
        }
        if (killed && now > options.time_limit + 30) {
            throw std::runtime_error("the board no longer answers");
        }
        if (!running()) {
            throw std::runtime_error("qemu ended while a command ran");
        }
        if (options.model) {
            // Runs on this thread between reads, so a slow model delays the output's arrival
            // times. It must not call run(): both loops would take frames from agent_input_.
            options.model(now, result.out);
        }
        // The short wait sets the model's pace: about 5 ms apart while the board is silent, sooner
        // when output comes.
        receive(5);
    }
}

// Sends one change only; a full key press takes two calls, down and then up.
void Session::key(const char* qcode, bool down) {
    const nlohmann::json event = {
        {"type", "key"}, {"data", {{"down", down}, {"key", {{"type", "qcode"}, {"data", qcode}}}}}};
    qmp({{"execute", "input-send-event"},
         {"arguments", {{"events", nlohmann::json::array({event})}}}});
}

void Session::power_button() {
    // This asks the guest to shut down; qemu itself goes on running.
    qmp({{"execute", "system_powerdown"}});
}

void Session::touch(int x, int y, bool down) {
    // Both axes and the contact go in one command, so the guest does not see a touch at the old
    // position. The pen's contact is the tablet's left button.
    const nlohmann::json events = {
        {{"type", "abs"}, {"data", {{"axis", "x"}, {"value", x}}}},
        {{"type", "abs"}, {"data", {{"axis", "y"}, {"value", y}}}},
        {{"type", "btn"}, {"data", {{"button", "left"}, {"down", down}}}}};
    qmp({{"execute", "input-send-event"}, {"arguments", {{"events", events}}}});
}

Picture Session::screendump() {
    // qemu writes the file itself; the counter gives each dump a name of its own.
    const std::string path = run_dir_ + "/screen-" + std::to_string(++dumps_) + ".ppm";
    qmp({{"execute", "screendump"}, {"arguments", {{"filename", path}}}});
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Picture picture;
    file >> magic >> picture.width >> picture.height >> max;
    // Exactly one whitespace byte separates the header from the pixels. Skipping more would
    // swallow pixel bytes that happen to equal a space or newline.
    file.get();
    if (!file || magic != "P6" || max != 255 || picture.width <= 0 || picture.height <= 0) {
        throw std::runtime_error("qemu's screendump is no 8-bit PPM picture");
    }
    // The sizes were checked to be positive above, so the cast cannot turn a negative one into a
    // huge number. A 480x640 picture takes 921600 bytes.
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    file.read(reinterpret_cast<char*>(picture.rgb.data()),
              static_cast<std::streamsize>(picture.rgb.size()));
    if (!file) {
        throw std::runtime_error("qemu's screendump is cut short");
    }
    // When a check above throws, the file stays until stop() removes the run folder.
    std::filesystem::remove(path);
    return picture;
}

void Session::save_png(const std::string& path) {
    // Made absolute against this process's working directory, as it is qemu that opens the file.
    const std::string absolute = std::filesystem::absolute(path).string();
    qmp({{"execute", "screendump"}, {"arguments", {{"filename", absolute}, {"format", "png"}}}});
}

} // namespace vm
