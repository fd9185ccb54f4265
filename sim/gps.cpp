#include "gps.hpp"

#include "paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// The power attribute as the driver behaves: the write of "1" switches the receiver on,
// and a read then yields the read-back text. A FIFO: the model holds its reading end to take the
// tool's write; once it has it, it lets go of that end and, as soon as the tool waits to read,
// writes the read-back and closes, so the tool reads exactly the read-back and then its end.
class PowerAttribute {
  public:
    PowerAttribute(std::string path, std::string readback, GpsLog& log)
        : path_(std::move(path)), readback_(std::move(readback)), log_(log) {
        reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    PowerAttribute(const PowerAttribute&) = delete;
    PowerAttribute& operator=(const PowerAttribute&) = delete;
    ~PowerAttribute() {
        if (reader_ >= 0) {
            ::close(reader_);
        }
    }

    bool switched_on() const {
        return log_.power_writes.find('1') != std::string::npos;
    }

    void serve() {
        if (answered_) {
            return;
        }
        if (reader_ >= 0) {
            char buffer[256];
            for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) {
                log_.power_writes.append(buffer, static_cast<size_t>(n));
            }
            if (log_.power_writes.empty()) {
                return;
            }
            ::close(reader_);
            reader_ = -1;
        }
        const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) {
            return; // the tool does not wait to read yet
        }
        (void)::write(writer, readback_.data(), readback_.size());
        ::close(writer);
        answered_ = true;
    }

  private:
    std::string path_;
    std::string readback_;
    GpsLog& log_;
    int reader_ = -1;
    bool answered_ = false;
};

} // namespace

std::shared_ptr<const GpsLog> add_gps(Board& board, GpsScenario scenario) {
    auto log = std::make_shared<GpsLog>();
    std::shared_ptr<PowerAttribute> power;
    switch (scenario.power) {
    case GpsScenario::Power::served: {
        power =
            std::make_shared<PowerAttribute>(board.fifo(paths::gps_power), scenario.readback, *log);
        break;
    }
    case GpsScenario::Power::missing:
        board.break_node(paths::gps_power, Fault::missing);
        break;
    case GpsScenario::Power::unreadable:
        board.break_node(paths::gps_power, Fault::failing_io);
        break;
    }

    if (!scenario.serial_line) {
        board.add_model([power](double, int) {
            if (power) {
                power->serve();
            }
        });
        return log;
    }
    board.add_device("P: /devices/platform/s3c2440-uart.1/tty/ttySAC1\n"
                     "N: ttySAC1\n"
                     "E: DEVNAME=/dev/ttySAC1\n"
                     "E: MAJOR=204\n"
                     "E: MINOR=65\n"
                     "E: SUBSYSTEM=tty\n"
                     "A: dev=204:65\n");
    auto receiver = std::make_shared<Receiver>(board.device_fd(paths::gps_serial),
                                               std::move(scenario), log->received);
    board.add_model([power, receiver, log](double now, int) {
        bool powered = true;
        if (power) {
            power->serve();
            powered = power->switched_on();
        }
        receiver->run(now, powered);
    });
    return log;
}

} // namespace sim
