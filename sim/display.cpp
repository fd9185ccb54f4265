/*
 * Plays the kernel's side of the virtual consoles and a framebuffer for a simulated board, and can
 * save a captured picture as a PNG. add_display creates the device nodes and routes their ioctls
 * to one Display, which records each request in a DisplayLog and answers from the scenarios.
 * Requests come in on the testbed's worker thread, while the board's run loop calls tick to finish
 * console switches, release blocked waits and sample the panel. Both sides share the DisplayLog,
 * and its mutex also guards the pending switch and the waiters. The log's readers take the same
 * mutex, so a test can look while the board runs.
 */
#include "display.hpp"

#include "ioctl_reply.hpp"

#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <png.h>
#include <stdexcept>
#include <unistd.h>

namespace sim {

// Returns a copy made under the lock, because the worker thread may append to the list at any
// moment.
std::vector<std::string> DisplayLog::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// A switch under way already counts as done here: with console 1 active and a switch to 2 pending
// this gives 2, while VT_GETSTATE still answers 1 until tick completes the switch.
int DisplayLog::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switching_to_ >= 0 ? switching_to_ : active_;
}

// A console that never had a KDSETMODE reads as KD_TEXT. Modes set through tty0 are stored under
// -1, the number its node carries.
int DisplayLog::mode(int console) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = modes_.find(console);
    return it == modes_.end() ? KD_TEXT : it->second;
}

std::vector<std::string> DisplayLog::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string request_name(unsigned long request) {
    switch (request) {
    case VT_OPENQRY:
        return "VT_OPENQRY";
    case VT_GETSTATE:
        return "VT_GETSTATE";
    case VT_ACTIVATE:
        return "VT_ACTIVATE";
    case VT_WAITACTIVE:
        return "VT_WAITACTIVE";
    case KDSETMODE:
        return "KDSETMODE";
    case FBIOGET_FSCREENINFO:
        return "FBIOGET_FSCREENINFO";
    case FBIOGET_VSCREENINFO:
        return "FBIOGET_VSCREENINFO";
    // An unknown request is logged as its number in hex, so 0x1234 reads "0x1234". The buffer
    // holds the longest 64-bit value, 18 characters and the terminator.
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", request);
        return text;
    }
    }
}

// These requests carry a plain number as their argument, not a pointer to a struct. Only for them
// is the argument decoded and added to the log.
bool takes_value(unsigned long request) {
    return request == VT_ACTIVATE || request == VT_WAITACTIVE || request == KDSETMODE;
}

} // namespace

// The kernel's side of the consoles and the framebuffer. Requests arrive on the testbed's worker
// thread; the board's run loop moves the consoles on and watches the panel.
class Display {
  public:
    Display(ConsoleScenario consoles, FramebufferScenario fb, std::shared_ptr<DisplayLog> log,
            std::string fb_file)
        : consoles_(std::move(consoles)), fb_(std::move(fb)), log_(std::move(log)),
          fb_file_(std::move(fb_file)) {
        // Set without the lock: add_display connects the ioctl handlers and the run loop only
        // after construction.
        log_->active_ = consoles_.active;
        // The panel's starting contents count as already seen, so the initial fill is never
        // reported as a frame.
        last_frame_ = read_panel();
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    // Requests still waiting get no answer here; only the references taken for them are dropped.
    ~Display() {
        for (const Waiter& waiter : waiters_) {
            g_object_unref(waiter.client);
        }
    }

    // What a handler gets as its user data. The display pointer is not owning: the model
    // registered in add_display holds the Display.
    struct Node {
        Display* display;
        std::string name; // "tty0", "tty2", "fb0"
        int console;      // the console a ttyN node is; -1 otherwise
    };

    // TRUE marks the request as handled, also when its reply is put off until tick.
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        const Node* node = static_cast<const Node*>(data);
        node->display->handle(*node, client);
        return TRUE;
    }

    // Called over and over from the run loop.
    void tick() {
        // Finished waiters are collected under the lock and answered after it is released, so
        // umockdev is not called with the mutex held.
        std::vector<Waiter> done;
        {
            std::lock_guard<std::mutex> lock(log_->mutex_);
            if (log_->switching_to_ >= 0 && Clock::now() >= switch_due_) {
                log_->active_ = log_->switching_to_;
                log_->switching_to_ = -1;
                // Only waiters for the console that just became active leave the list. With waits
                // for 2 and 3 and a switch to 2 finishing, the wait for 3 stays.
                for (auto it = waiters_.begin(); it != waiters_.end();) {
                    if (it->console == log_->active_) {
                        done.push_back(*it);
                        it = waiters_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            watch_panel();
        }
        for (const Waiter& waiter : done) {
            // Result 0 with errno 0 lets the blocked VT_WAITACTIVE return success; the unref pairs
            // with the g_object_ref taken when the waiter was stored.
            umockdev_ioctl_client_complete(waiter.client, 0, 0);
            g_object_unref(waiter.client);
        }
    }

  private:
    struct Waiter {
        UMockdevIoctlClient* client;
        int console;
    };

    void handle(const Node& node, UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        long value = 0;
        // A missing or short argument leaves value at 0, which the range check in decide refuses
        // for VT_ACTIVATE and VT_WAITACTIVE.
        if (takes_value(request) && arg->data && arg->data_len >= static_cast<gint>(sizeof value)) {
            std::memcpy(&value, arg->data, sizeof value);
        }
        send_reply(client, decide(node, client, request, value));
    }

    // Works in a fixed order: log the request, apply the scenario's failures, check the console
    // number, then act. A request that fails is therefore still in the log, and changes no console
    // state.
    Reply decide(const Node& node, UMockdevIoctlClient* client, unsigned long request, long value) {
        std::lock_guard<std::mutex> lock(log_->mutex_);
        log_->requests_.push_back(node.name + " " + request_name(request) +
                                  (takes_value(request) ? " " + std::to_string(value) : ""));

        const auto& fails = node.name == "fb0" ? fb_.fail : consoles_.fail;
        if (const auto it = fails.find(request); it != fails.end()) {
            return Reply::fail(it->second);
        }
        // Fails a request for one argument only: an entry for VT_ACTIVATE with 3 leaves
        // VT_ACTIVATE with 2 working. Requests without a number are looked up with 0.
        if (const auto it = consoles_.fail_with_argument.find({request, static_cast<int>(value)});
            it != consoles_.fail_with_argument.end() && node.name != "fb0") {
            return Reply::fail(it->second);
        }

        // The kernel's consoles are 1 to MAX_NR_CONSOLES: it refuses any other number.
        if ((request == VT_ACTIVATE || request == VT_WAITACTIVE) &&
            (value < 1 || value > MAX_NR_CONSOLES)) {
            return Reply::fail(ENXIO);
        }
        switch (request) {
        case VT_OPENQRY:
            return Reply::with(static_cast<int>(consoles_.first_free));
        case VT_GETSTATE: {
            vt_stat state{};
            state.v_active = static_cast<unsigned short>(log_->active_);
            // Bit 0 is always set, beside the bit of the active console: console 2 gives 1 \| 4 =
            // 5. The field has 16 bits, so consoles above 15 do not show in it.
            state.v_state = static_cast<unsigned short>(1u | 1u << log_->active_);
            return Reply::with(state);
        }
        case VT_ACTIVATE:
            // The request succeeds but starts no switch, so a later VT_WAITACTIVE for this
            // console, if it is not already active, blocks.
            if (consoles_.never_active.count(static_cast<int>(value)) != 0) {
                return {};
            }
            // Asking for the console that is still active cancels a pending switch.
            if (value == log_->active_) {
                log_->switching_to_ = -1;
            } else {
                // A newer request replaces a pending one and restarts the delay: with 1 active,
                // asking for 2 and then 3 before the time is up makes only 3 active.
                log_->switching_to_ = static_cast<int>(value);
                switch_due_ =
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(consoles_.switch_seconds));
            }
            return {};
        case VT_WAITACTIVE:
            // Returns at once only when no switch is pending, since the active console is
            // otherwise about to change.
            if (value == log_->active_ && log_->switching_to_ < 0) {
                return {};
            }
            // Blocks, as the kernel does, until the console is the active one.
            waiters_.push_back(
                {static_cast<UMockdevIoctlClient*>(g_object_ref(client)), static_cast<int>(value)});
            // No answer goes out now. The reference stored with the waiter keeps the client alive
            // until tick completes it.
            return {Reply::later, 0, {}};
        case KDSETMODE:
            log_->modes_[node.console] = static_cast<int>(value);
            return {};
        case FBIOGET_FSCREENINFO: {
            fb_fix_screeninfo fix{};
            std::snprintf(fix.id, sizeof fix.id, "%s", "s3c2410fb");
            fix.smem_start = fb_.smem_start;
            fix.smem_len = fb_.smem_len;
            fix.type = FB_TYPE_PACKED_PIXELS;
            fix.visual = FB_VISUAL_TRUECOLOR;
            fix.line_length = fb_.line_length;
            return Reply::with(fix);
        }
        case FBIOGET_VSCREENINFO: {
            fb_var_screeninfo var{};
            var.xres = var.xres_virtual = fb_.xres;
            var.yres = fb_.yres;
            // The virtual height has to contain the panned view: 240 visible lines at a yoffset of
            // 240 give 480.
            var.yres_virtual = fb_.yres + fb_.yoffset;
            var.xoffset = fb_.xoffset;
            var.yoffset = fb_.yoffset;
            var.bits_per_pixel = fb_.bits_per_pixel;
            var.red = {fb_.red_offset, fb_.red_length, 0};
            var.green = {fb_.green_offset, fb_.green_length, 0};
            var.blue = {fb_.blue_offset, fb_.blue_length, 0};
            return Reply::with(var);
        }
        default:
            return {Reply::pass_on, 0, {}};
        }
    }

    // Gives an empty string when the file cannot be opened, as with the empty path of a panel that
    // is not mappable.
    std::string read_panel() const {
        std::ifstream file(fb_file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // A picture counts once it has stood unchanged for a tenth of a second.
    void watch_panel() {
        if (!fb_.mappable || fb_file_.empty() || Clock::now() < next_look_) {
            return;
        }
        next_look_ = Clock::now() + std::chrono::milliseconds(100);
        std::string panel = read_panel();
        // Needs two equal looks in a row, so a half-drawn picture is normally passed over. Looks
        // of A, B, B record B at the third; further Bs add nothing, but a later steady A is
        // recorded again.
        if (panel == previous_look_ && panel != last_frame_) {
            log_->frames_.push_back(panel);
            last_frame_ = panel;
        }
        previous_look_ = std::move(panel);
    }

    ConsoleScenario consoles_;
    FramebufferScenario fb_;
    std::shared_ptr<DisplayLog> log_;
    std::string fb_file_;
    std::vector<Waiter> waiters_;
    // Only meaningful while switching_to_ is 0 or more.
    Clock::time_point switch_due_;
    Clock::time_point next_look_;
    std::string previous_look_;
    // The last picture recorded, or the starting contents before there is one.
    std::string last_frame_;
};

namespace {

// Builds a umockdev device description; the same number serves as the node's suffix and its minor,
// so 2 gives tty2 with dev 4:2.
std::string tty_description(int number) {
    const std::string n = std::to_string(number);
    return "P: /devices/virtual/tty/tty" + n + "\nN: tty" + n + "\nE: DEVNAME=/dev/tty" + n +
           "\nE: MAJOR=4\nE: MINOR=" + n + "\nE: SUBSYSTEM=tty\nA: dev=4:" + n + "\n";
}

} // namespace

// The returned log stays live: the Display goes on writing to it while the board runs.
std::shared_ptr<const DisplayLog> add_display(Board& board, const ConsoleScenario& consoles,
                                              const FramebufferScenario& framebuffer) {
    auto log = std::make_shared<DisplayLog>();
    std::string fb_file;
    if (framebuffer.present) {
        board.add_device(std::string("P: /devices/platform/s3c2410-lcd/graphics/fb0\n") +
                         (framebuffer.mappable ? "N: fb0=00\n" : "N: fb0\n") +
                         "E: DEVNAME=/dev/fb0\nE: MAJOR=29\nE: MINOR=0\nE: SUBSYSTEM=graphics\n"
                         "A: dev=29:0\n");
        if (framebuffer.mappable) {
            // The panel's memory: a file the tool maps.
            fb_file = board.host_path("/dev/fb0");
            // Filled to smem_len so that a mapping of that length is backed by the file, since
            // touching pages past a file's end raises SIGBUS. This must come before the Display is
            // built, which reads the file as its starting picture.
            std::ofstream(fb_file, std::ios::binary | std::ios::trunc)
                << std::string(framebuffer.smem_len, static_cast<char>(framebuffer.initial_byte));
        }
    }
    auto display = std::make_shared<Display>(consoles, framebuffer, log, fb_file);

    auto attach = [&](const std::string& name, int console) {
        // The signal gets only a raw pointer to the node, so the shared pointer is handed to the
        // board along with the handler.
        auto node = std::make_shared<Display::Node>(Display::Node{display.get(), name, console});
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(Display::on_ioctl), node.get());
        board.attach_ioctl("/dev/" + name, handler, node);
    };
    if (consoles.control) {
        board.add_device(tty_description(0));
        attach("tty0", -1);
    }
    // VT_OPENQRY answers first_free whether or not this node exists, so a scenario can name a free
    // console that has no device.
    if (consoles.free_node && consoles.first_free > 0) {
        board.add_device(tty_description(consoles.first_free));
        attach("tty" + std::to_string(consoles.first_free), consoles.first_free);
    }
    if (framebuffer.present) {
        attach("fb0", -1);
    }
    // The lambda's copy of the shared pointer keeps the Display alive after this function returns;
    // the nodes' raw pointers rely on it.
    board.add_model([display](double, int) { display->tick(); });
    return log;
}

namespace {

// 16-bit pixel to 8-bit red, green and blue, by the scenario's bitfields.
uint8_t channel(uint16_t pixel, uint32_t offset, uint32_t length) {
    // A colour with no bits reads as 0; without this the division below would be by zero.
    if (length == 0) {
        return 0;
    }
    const uint32_t max = (1u << length) - 1;
    // Scales the field's full range to 0 to 255, rounding down: with 5 bits, 31 becomes 255 and 16
    // becomes 131.
    return static_cast<uint8_t>(((pixel >> offset) & max) * 255 / max);
}

} // namespace

// Reads the frame as 16-bit pixels in host byte order and throws std::runtime_error with libpng's
// message when the file cannot be written.
void write_png(const std::string& path, const std::string& frame, const FramebufferScenario& fb) {
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(fb.xres) * fb.yres * 3);
    for (uint32_t y = 0; y < fb.yres; ++y) {
        for (uint32_t x = 0; x < fb.xres; ++x) {
            // Rows start line_length bytes apart, which may be more than the visible pixels need:
            // with 1280, pixel 3 of row 1 is at 1286.
            const size_t at = static_cast<size_t>(y) * fb.line_length + x * 2;
            uint16_t pixel = 0;
            // Pixels beyond the end of a short frame stay 0 and come out black.
            if (at + 2 <= frame.size()) {
                std::memcpy(&pixel, frame.data() + at, 2);
            }
            rgb.push_back(channel(pixel, fb.red_offset, fb.red_length));
            rgb.push_back(channel(pixel, fb.green_offset, fb.green_length));
            rgb.push_back(channel(pixel, fb.blue_offset, fb.blue_length));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = fb.xres;
    image.height = fb.yres;
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are tightly packed, as rgb is filled.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("write " + path + ": " + message);
    }
}

} // namespace sim
