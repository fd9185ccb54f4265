// The board's testbed: sysfs attributes, device nodes, the blocking of the host's own devices,
// the stand-in tools and the working directory.

#include "board.hpp"
#include "fifo_attribute.hpp"
#include "files.hpp"
#include "tracer.hpp"

#include <base/proc.hpp>

#include <umockdev.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Whether `name` is `prefix` followed by a number.
bool numbered(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Every device node that boardtest (or a tool it starts) may open on a board. A node that the
// scenario does not provide would otherwise fall through to the host's own device, and we run
// as root: each one left over is blocked with a socket inode, which every open refuses (ENXIO).
// Numbered nodes are blocked by pattern: every number of the console major (tty0 to tty255: the
// kernel's consoles are 1 to 63, and a path to any other number must not reach the host, where
// an open with O_CREAT would make a file), and beyond those every numbered node of these kinds
// the host has.
std::vector<std::string> guarded_device_nodes() {
    std::vector<std::string> nodes = {"mem", "kmem",       "port",     "console",
                                      "tty", "input/mice", "input/js0"};
    for (int i = 0; i < 256; ++i) {
        nodes.push_back("tty" + std::to_string(i));
    }
    for (int i = 0; i < 8; ++i) {
        nodes.push_back("fb" + std::to_string(i));
        nodes.push_back("ttySAC" + std::to_string(i));
    }
    for (int i = 0; i < 32; ++i) {
        nodes.push_back("input/event" + std::to_string(i));
    }
    const std::pair<const char*, const char*> patterns[] = {
        {"", "tty"},         {"", "fb"},       {"", "ttySAC"},      {"", "ttyS"},
        {"input/", "event"}, {"input/", "js"}, {"input/", "mouse"},
    };
    for (const auto& [dir, prefix] : patterns) {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/dev/" + std::string(dir), error)) {
            const std::string name = entry.path().filename();
            if (numbered(name, prefix)) {
                nodes.push_back(dir + name);
            }
        }
    }
    return nodes;
}

// Marks the testbed as this process's (its id and start time), so that a later process removes
// it when this one was killed outright and could not.
void mark_owner(const std::string& root) {
    write_file(root + "/owner",
               std::to_string(::getpid()) + " " + std::to_string(base::start_of_live(::getpid())) + "\n");
}

} // namespace

void remove_abandoned_boards() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(env_or("TMPDIR", "/tmp"), error)) {
        if (entry.path().filename().string().rfind("umockdev.", 0) != 0) {
            continue;
        }
        std::istringstream owner(read_file(entry.path() / "owner"));
        pid_t pid = 0;
        unsigned long long started = 0;
        // An owner that has ended (a zombie too) no longer holds its testbed.
        if (owner >> pid >> started && base::start_of_live(pid) != started) {
            remove_tree(entry.path());
        }
    }
}

Board::Board() : testbed_(umockdev_testbed_new()), plan_(std::make_unique<TracePlan>()) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    bin_ = root_ + "/bin";
    work_ = root_ + "/work";
    make_dirs(bin_);
    make_dirs(work_);
    make_dirs(root_ + "/dev");
    mark_owner(root_);
}

Board::~Board() {
    // Handlers go before the models they talk to; the testbed removes its directory with
    // everything in it.
    for (const Attached& a : attached_) {
        umockdev_testbed_detach_ioctl(testbed_, a.dev_path.c_str(), nullptr);
        g_object_unref(a.handler);
    }
    attached_.clear();
    models_.clear();
    g_object_unref(testbed_);
}

std::string Board::host_path(std::string_view board_path) const {
    return root_ + std::string(board_path);
}

std::string Board::clear_place(std::string_view board_path) const {
    const std::string path = host_path(board_path);
    make_parent_dirs(path);
    remove_tree(path);
    return path;
}

void Board::attribute(std::string_view sys_path, std::string_view text) {
    write_file(clear_place(sys_path), text);
}

std::string Board::fifo(std::string_view board_path) {
    const std::string path = clear_place(board_path);
    if (::mkfifo(path.c_str(), 0644) != 0) {
        fail("mkfifo " + path);
    }
    return path;
}

void Board::break_node(std::string_view sys_path, Fault fault) {
    const std::string path = clear_place(sys_path);
    switch (fault) {
    case Fault::missing:
        break;
    case Fault::directory:
        make_dirs(path);
        break;
    case Fault::failing_io:
        // The opening process's own memory: it opens for reading and writing, and every read
        // and write at offset 0 fails with EIO, as nothing is ever mapped at address 0.
        if (::symlink("/proc/self/mem", path.c_str()) != 0) {
            fail("symlink " + path);
        }
        break;
    }
}

std::string Board::contents(std::string_view sys_path) const {
    return read_file(host_path(sys_path));
}

void Board::attribute_sequence(std::string_view sys_path, std::vector<std::string> values) {
    auto server = std::make_shared<FifoAttribute>(fifo(sys_path), std::move(values));
    add_model([server](double, int) { server->serve(); });
}

void Board::add_device(std::string_view description) {
    GError* error = nullptr;
    const std::string text(description);
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("add device: " + message);
    }
}

void Board::add_input_device(int number, std::string_view name) {
    const std::string n = std::to_string(number);
    const std::string minor = std::to_string(64 + number);
    add_device("P: /devices/platform/" + std::string(name) + "/input/input" + n + "/event" + n +
               "\nN: input/event" + n + "\nE: DEVNAME=/dev/input/event" + n +
               "\nE: MAJOR=13\nE: MINOR=" + minor + "\nE: SUBSYSTEM=input\nA: dev=13:" + minor +
               "\n");
}

int Board::device_fd(std::string_view dev_path) {
    const std::string path(dev_path);
    const int fd = umockdev_testbed_get_dev_fd(testbed_, path.c_str());
    if (fd < 0) {
        throw std::runtime_error("no device side for " + path);
    }
    return fd;
}

void Board::feed(std::string_view dev_path, std::string_view bytes) {
    const std::string path(dev_path);
    const int fd = device_fd(dev_path);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            fail("feed " + path);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Board::feed_at(double seconds, std::string dev_path, std::string bytes) {
    auto done = std::make_shared<bool>(false);
    add_model([this, seconds, dev_path = std::move(dev_path), bytes = std::move(bytes),
               done](double now, int) {
        if (!*done && now >= seconds) {
            *done = true;
            feed(dev_path, bytes);
        }
    });
}

void Board::attach_ioctl(const std::string& dev_path, UMockdevIoctlBase* handler,
                         std::shared_ptr<void> keep) {
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, dev_path.c_str(), handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(handler);
        throw std::runtime_error("attach ioctl " + dev_path + ": " + message);
    }
    attached_.push_back({dev_path, handler, std::move(keep)});
}

void Board::add_model(Model model) {
    models_.push_back(std::move(model));
}

void Board::add_tool(std::string_view name) {
    const std::string target = std::string(SIM_TOOLS_DIR) + "/" + std::string(name);
    const std::string link = bin_ + "/" + std::string(name);
    if (::access(target.c_str(), X_OK) != 0) {
        fail("stand-in tool " + target);
    }
    replace_link(target, link);
}

void Board::work_file(std::string_view name, std::string_view text) {
    write_file(work_ + "/" + std::string(name), text);
}

std::string Board::link_tool(std::string_view name) {
    const std::string link = work_ + "/" + std::string(name);
    replace_link(boardtest_binary(), link);
    return link;
}

void Board::block_unprovided_devices() {
    for (const std::string& node : guarded_device_nodes()) {
        const std::string path = root_ + "/dev/" + node;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            continue; // provided by the scenario, or blocked already
        }
        make_parent_dirs(path);
        if (::mknod(path.c_str(), S_IFSOCK | 0600, 0) != 0) {
            fail("block " + path);
        }
    }
}

} // namespace sim
