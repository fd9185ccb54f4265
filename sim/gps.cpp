#include "gps.hpp"

#include "fifo_attribute.hpp"
#include "paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

std::shared_ptr<const GpsLog> add_gps(Board& board, GpsScenario scenario) {
    auto log = std::make_shared<GpsLog>();
    // The power attribute as the driver behaves: the write of "1" switches the receiver on, and
    // a read then yields the read-back text.
    std::shared_ptr<FifoAttribute> power;
    switch (scenario.power) {
    case GpsScenario::Power::served:
        power = std::make_shared<FifoAttribute>(board.fifo(paths::gps_power),
                                                std::vector<std::string>{scenario.readback}, true);
        break;
    case GpsScenario::Power::missing:
        board.break_node(paths::gps_power, Fault::missing);
        break;
    case GpsScenario::Power::unreadable:
        board.break_node(paths::gps_power, Fault::failing_io);
        break;
    }
    // The model keeps the log alive: the caller may drop it.
    auto serve_power = [power, log] {
        if (!power) {
            return true; // powered all along
        }
        power->serve();
        log->power_writes = power->written();
        return log->power_writes.find('1') != std::string::npos;
    };

    if (!scenario.serial_line) {
        board.add_model([serve_power](double, int) { serve_power(); });
        return log;
    }
    board.add_device("P: /devices/platform/s3c2440-uart.1/tty/ttySAC1\n"
                     "N: ttySAC1\n"
                     "E: DEVNAME=/dev/ttySAC1\n"
                     "E: MAJOR=204\n"
                     "E: MINOR=65\n"
                     "E: SUBSYSTEM=tty\n"
                     "A: dev=204:65\n");
    if (scenario.cycles) {
        // Opened and closed once, so that the device side can tell when nobody holds it.
        const int fd =
            ::open(board.host_path(paths::gps_serial).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("open the GPS line: " + std::string(std::strerror(errno)));
        }
        ::close(fd);
    }
    auto receiver = std::make_shared<Receiver>(board.device_fd(paths::gps_serial),
                                               std::move(scenario), log->received);
    board.add_model([serve_power, receiver, log](double now, int) {
        const bool powered = serve_power();
        receiver->run(now, powered);
    });
    return log;
}

} // namespace sim
