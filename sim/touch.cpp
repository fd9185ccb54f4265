/*
 * Puts a simulated evdev touchscreen behind a mocked device node. add_touchscreen creates the
 * node, connects its ioctl signal, and on request its read signal, to a Touchscreen, then feeds
 * the initial frames. Each ioctl is turned into a reply and logged by name in the TouchLog that
 * the caller also holds. The first ioctl sets a flag that starts the clock for later frames, which
 * a board model writes when due; the log has a mutex and the flag is atomic because handler and
 * model both touch them.
 */
#include "touch.hpp"

#include "ioctl_reply.hpp"

#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace sim {

std::string touch_frame(int x, int y, int pressure, uint32_t sec, uint32_t usec, bool first) {
    std::string frame;
    if (first) {
        frame += input_event(EV_KEY, BTN_TOUCH, 1, sec, usec);
    }
    frame += input_event(EV_ABS, ABS_X, x, sec, usec);
    frame += input_event(EV_ABS, ABS_Y, y, sec, usec);
    frame += input_event(EV_ABS, ABS_PRESSURE, pressure, sec, usec);
    // The report event has to come last: evdev readers take what precedes it as one simultaneous
    // change.
    frame += input_event(EV_SYN, SYN_REPORT, 0, sec, usec);
    return frame;
}

std::string release_frame(uint32_t sec, uint32_t usec) {
    return input_event(EV_KEY, BTN_TOUCH, 0, sec, usec) +
           input_event(EV_ABS, ABS_PRESSURE, 0, sec, usec) +
           input_event(EV_SYN, SYN_REPORT, 0, sec, usec);
}

std::vector<std::string> TouchLog::requests() const {
    // Copies under the lock, so the caller can walk the result while new entries are still being
    // added.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

class Touchscreen {
  public:
    Touchscreen(TouchScenario scenario, std::shared_ptr<TouchLog> log, int device, std::string node)
        : scenario_(std::move(scenario)), log_(std::move(log)), device_(device),
          node_(std::move(node)) {}

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<Touchscreen*>(self)->handle(client);
        return TRUE;
    }

    static gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }

  private:
    void handle(UMockdevIoctlClient* client) {
        // The reply is sent only after decide returns, so the client stays blocked in its ioctl
        // while decide works; touch_again relies on that.
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        send_reply(client, decide(request, umockdev_ioctl_client_get_arg(client)));
    }

    // Capability bits as little-endian bytes of the requested length.
    static Reply bits(std::initializer_list<int> set, size_t length) {
        // Bit n sits in byte n / 8 at position n % 8: BTN_TOUCH, 330, becomes 0x04 in byte 41. A
        // request for 41 bytes or fewer leaves it out, so the reply never outgrows the requested
        // length.
        std::string bytes(length, '\0');
        for (const int bit : set) {
            if (static_cast<size_t>(bit / 8) < length) {
                bytes[static_cast<size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
            }
        }
        return {Reply::data, 0, bytes};
    }

    Reply decide(unsigned long request, UMockdevIoctlData* arg) {
        const unsigned type = _IOC_TYPE(request);
        // Type, number and size are taken apart because name and bit requests carry the caller's
        // buffer length inside the request code.
        const unsigned nr = _IOC_NR(request);
        const size_t size = _IOC_SIZE(request);
        std::string name;
        Reply reply{Reply::pass_on, 0, {}};
        if (type == 'E' && nr == 0x01) {
            name = "EVIOCGVERSION";
            if (scenario_.again) {
                touch_again();
            }
            reply = Reply::with(static_cast<int>(EV_VERSION));
        } else if (type == 'E' && nr == 0x02) {
            name = "EVIOCGID";
            reply = Reply::with(input_id{BUS_HOST, 0x0001, 0x0001, 0x0100});
        } else if (type == 'E' && nr == 0x06) {
            name = "EVIOCGNAME";
            // The text is 21 characters, so 22 includes the terminating zero; a smaller size cuts
            // it short, 9 giving "simulated".
            reply = {Reply::data, 0,
                     std::string("simulated touchscreen", std::min<size_t>(size, 22))};
        } else if (type == 'E' && nr >= 0x20 && nr < 0x40) {
            const unsigned ev = nr - 0x20;
            name = "EVIOCGBIT " + std::to_string(ev);
            if (ev == 0) {
                reply = bits({EV_SYN, EV_KEY, EV_ABS}, size);
            } else if (ev == EV_KEY) {
                reply = scenario_.no_touch_key ? bits({}, size) : bits({BTN_TOUCH}, size);
            } else if (ev == EV_ABS) {
                reply = bits({ABS_X, ABS_Y, ABS_PRESSURE}, size);
            } else {
                reply = bits({}, size);
            }
        } else if (type == 'E' && nr >= 0x40 && nr < 0x80) {
            name = "EVIOCGABS " + std::to_string(nr - 0x40);
            // Number 0x58 is axis 0x18, pressure, ranging from 0 to 255; other axes get 0 to 1023.
            reply =
                Reply::with(input_absinfo{0, 0, nr - 0x40 == ABS_PRESSURE ? 255 : 1023, 0, 0, 0});
        } else if (type == 'E' && nr == 0x90) {
            long value = 0;
            if (arg->data && arg->data_len >= static_cast<gint>(sizeof value)) {
                std::memcpy(&value, arg->data, sizeof value);
            }
            name = "EVIOCGRAB " + std::to_string(value);
            reply = {};
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "0x%lx", request);
            name = text;
        }
        first_request_ = true;
        std::lock_guard<std::mutex> lock(log_->mutex_);
        // Logged before the rejection is applied, so a refused request shows up as well.
        log_->requests_.push_back(name);
        // A device the library cannot use: it answers no evdev request.
        if (scenario_.rejected && type == 'E') {
            return Reply::fail(ENOTTY);
        }
        return reply;
    }

    // Drops what waits on the reader's side of the node and sends the frames again; the reader
    // is held in its request meanwhile, so it reads exactly the fresh frames.
    void touch_again() {
        // The flush has to go through the reader's side, where unread input queues. O_NOCTTY keeps
        // that terminal from becoming the simulator's controlling one.
        const int reader = ::open(node_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0) {
            ::tcflush(reader, TCIFLUSH);
            ::close(reader);
        }
        std::string_view frames = scenario_.frames;
        while (!frames.empty()) {
            const ssize_t n = ::write(device_, frames.data(), frames.size());
            if (n <= 0) {
                break;
            }
            frames.remove_prefix(static_cast<size_t>(n));
        }
    }

  public:
    // Sends the later frames that are due.
    void send_due(double seconds, int device) {
        if (!first_request_) {
            return;
        }
        // The clock starts at the first call after the first request: if that is at 2.0 seconds, a
        // frame set for 0.5 goes out in the first call at 2.5 or later.
        if (anchor_ < 0) {
            anchor_ = seconds;
        }
        // Entries go out in list order, so they need to be sorted by time: one waits behind any
        // earlier entry not yet due.
        while (next_later_ < scenario_.later.size() &&
               seconds >= anchor_ + scenario_.later[next_later_].first) {
            const std::string& frames = scenario_.later[next_later_++].second;
            // Held across write and log entry, so a request the tool makes on reading these frames
            // is logged after "frames".
            std::lock_guard<std::mutex> lock(log_->mutex_);
            if (::write(device, frames.data(), frames.size()) !=
                static_cast<ssize_t>(frames.size())) {
                throw std::runtime_error("touchscreen: later frames not sent");
            }
            log_->requests_.push_back("frames");
        }
    }

  private:
    TouchScenario scenario_;
    std::shared_ptr<TouchLog> log_;
    int device_;
    std::string node_;
    size_t next_later_ = 0;
    std::atomic<bool> first_request_{false};
    double anchor_ = -1; // the run's time of the first request, once the model has seen it
};

std::shared_ptr<const TouchLog> add_touchscreen(Board& board, const TouchScenario& scenario) {
    auto log = std::make_shared<TouchLog>();
    board.add_input_device(scenario.number, "s3c2410-ts");
    const std::string path = "/dev/input/event" + std::to_string(scenario.number);
    auto touchscreen =
        std::make_shared<Touchscreen>(scenario, log, board.device_fd(path), board.host_path(path));
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // The signal keeps a bare pointer, so the Touchscreen must outlive the handler; attach_ioctl
    // gets the shared pointer along with it.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(Touchscreen::on_ioctl), touchscreen.get());
    if (scenario.read_error) {
        g_signal_connect(handler, "handle-read", G_CALLBACK(Touchscreen::on_read),
                         touchscreen.get());
    }
    board.attach_ioctl(path, handler, touchscreen);
    if (!scenario.frames.empty()) {
        board.feed(path, scenario.frames);
    }
    if (!scenario.later.empty()) {
        const int device = board.device_fd(path);
        board.add_model(
            [touchscreen, device](double seconds, int) { touchscreen->send_due(seconds, device); });
    }
    return log;
}

} // namespace sim
