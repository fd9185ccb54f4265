#include "hardware/gps.hpp"

#include <base/io.hpp>
#include <shared-limits.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

const std::array<uint8_t, 12> ubx_gps_stop = {0xB5, 0x62, 0x06, 0x04, 0x04, 0x00,
                                              0xFF, 0x07, 0x08, 0x00, 0x1C, 0x85};
const std::array<uint8_t, 12> ubx_gps_start = {0xB5, 0x62, 0x06, 0x04, 0x04, 0x00,
                                               0xFF, 0x07, 0x09, 0x00, 0x1D, 0x87};

int pass = 0;

namespace {

constexpr const char* power_node = "/sys/devices/platform/tango-pm-gps.0/power_on";
constexpr const char* serial_device = "/dev/ttySAC1";

// Every read asks for up to this much; the buffer keeps one byte more for the terminator.
constexpr size_t read_size = 8192;
// A line of the cold-start stage longer than this is discarded. NMEA sentences have at most 82
// characters; the limit keeps what nmea_buf holds within 1022 characters.
constexpr size_t nmea_line_limit = 1022;

// The receiver speaks every second. A line-mode read waits at most this long for a line: in the
// cold-start stage a receiver silent for three seconds is taken for dead; in the signal stage
// such a read is an attempt that brought nothing.
constexpr int line_wait_ms = 3000;
// The cold-start stage ends, with the receiver given up on, after this long without a sentence.
constexpr int cold_start_limit_ms = 10000;
// The signal stage's 180 lines take about 20 s from a receiver that reports once a second; after
// this long the remaining attempts no longer wait.
constexpr int signal_stage_limit_ms = 60000;
// A byte-mode read returns after one second of silence; the wait before it is bounded the same
// way, so that a line whose mode could not be set cannot hold the test.
constexpr int byte_wait_ms = 1000;

constexpr std::array<std::string_view, 7> accepted_identifiers = {
    "$GPGGA", "$GPRMC", "$GPGSA", "$GPGSV", "$GPGLL", "$GPZDA", "$GPVTG"};

constexpr int strong_cn = shared_limits::gps_strong_cn;

// What the power attribute reads back after "=" when the receiver is powered as it should be.
constexpr unsigned powered_reading = 3000;

char nmea_buf[1024];
gsv_record gsv;

// Reads a number from a slot of `width` characters only: a full slot has no terminator, and
// must not run on into the next one.
int slot_number(const char* slot, size_t width) {
    char text[9] = {};
    std::memcpy(text, slot, std::min(width, sizeof text - 1));
    return std::atoi(text);
}

template <size_t N> int slot_number(const char (&slot)[N]) {
    return slot_number(slot, N);
}

// Copies a field into its slot as strncpy would: at most `width` characters, zero padding.
void store(char* slot, size_t width, const char* field) {
    const size_t length = ::strnlen(field, width);
    std::memcpy(slot, field, length);
    std::memset(slot + length, 0, width - length);
}

template <size_t N> void store(char (&slot)[N], const char* field) {
    store(slot, N, field);
}

// Waits up to `wait_ms` for the line to have input (a whole line in line mode), then reads up
// to read_size bytes into `buffer`, cleared first. Returns the number of bytes read; 0 when the
// read brought nothing or failed; -1 when the wait ran out.
ssize_t read_serial(int fd, char* buffer, int wait_ms) {
    std::memset(buffer, 0, read_size + 1);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, std::max(wait_ms, 0));
    if (ready == 0) {
        return -1;
    }
    const ssize_t n = ::read(fd, buffer, read_size);
    if (n <= 0) {
        std::memset(buffer, 0, read_size + 1);
        return 0;
    }
    return n;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    return static_cast<int>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
}

void write_command(int fd, const std::array<uint8_t, 12>& command) {
    (void)::write(fd, command.data(), command.size());
}

// Stage 1: switch the receiver on and check the attribute's read-back. False ends the test.
bool power_stage(char* buffer) {
    io::Fd control(::open(power_node, O_WRONLY));
    if (!control.ok()) {
        std::printf("[GPS] Can't Open GPS sysfs power control\r\n");
        return true;
    }
    (void)::write(control.get(), "1", 1);
    control.reset();

    // A read-back that cannot be opened or read is an empty one.
    std::memset(buffer, 0, read_size + 1);
    ssize_t n = 0;
    {
        io::Fd readback(::open(power_node, O_RDONLY));
        n = std::max<ssize_t>(::read(readback.get(), buffer, read_size), 0);
    }
    const bool ok = gps_power_readback_ok({buffer, static_cast<size_t>(n)});
    std::printf(ok ? "[GPS] Power on ok ; PMU %s" : "[GPS] Power on failed ; PMU %s", buffer + 3);
    return ok;
}

// Stage 3, from the start command on: the first line that holds a newline and a dollar sign
// decides whether the receiver came back with NMEA sentences.
bool cold_start_resumed(int fd, char* buffer) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cold_start_limit_ms);
    for (;;) {
        const int left = milliseconds_until(deadline);
        const int wait_ms = std::min(line_wait_ms, left);
        const auto read_until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        const ssize_t n = left > 0 ? read_serial(fd, buffer, wait_ms) : -1;
        if (n < 0) {
            std::printf("[GPS] Cold start testing failed 02\n");
            return false;
        }
        if (n == 0) {
            // Ready, yet nothing read: a line that has hung up answers every read so, at once.
            // The read's wait is waited out as on a quiet line, so that the stage does not spin.
            std::this_thread::sleep_until(read_until);
            continue;
        }
        if (static_cast<size_t>(n) > nmea_line_limit) {
            std::printf("Discarding \"%s\"\n", buffer);
            std::printf("[GPS] Cold start testing failed 01\n");
            return false;
        }
        std::memset(nmea_buf, 0, sizeof nmea_buf);
        std::memcpy(nmea_buf, buffer, static_cast<size_t>(n));
        const std::string_view line(nmea_buf, static_cast<size_t>(n));
        if (line.find('\n') == std::string_view::npos || line.find('$') == std::string_view::npos) {
            continue;
        }
        const bool known = std::any_of(
            accepted_identifiers.begin(), accepted_identifiers.end(),
            [line](std::string_view id) { return line.find(id) != std::string_view::npos; });
        std::printf(known ? "[GPS] Cold start testing OK\n"
                          : "[GPS] Cold start testing failed 01\n");
        return known;
    }
}

// Stage 4: up to 180 lines, until a GSV sentence reports a strong satellite.
void signal_stage(int fd, char* buffer) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(signal_stage_limit_ms);
    for (int attempt = 0; attempt < 180 && pass == 0; ++attempt) {
        // A read that waits in vain is an attempt that brought nothing; once the stage's time is
        // up, the remaining attempts take only what has already arrived.
        read_serial(fd, buffer, std::min(line_wait_ms, milliseconds_until(deadline)));
        if (buffer[0] == '\0') {
            std::printf("[GPS] NMEA data receive failed\n");
            continue;
        }
        if (std::strstr(buffer, "$GPGSV") != nullptr) {
            std::memset(&gsv, 0, sizeof gsv);
            if (GPGSV(buffer, &gsv) == 1) {
                std::printf("[GPS] Signal testing OK\n");
                pass = 1;
            }
        }
    }
}

} // namespace

bool gps_power_readback_ok(std::string_view readback) {
    if (readback.empty() || readback[0] != '1') {
        return false;
    }
    const size_t equals = readback.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    // The digits run up to, not including, the last byte read (the closing newline). Anything
    // but a decimal digit there, or a number past the one wanted, fails the check.
    const std::string_view digits = readback.substr(equals + 1, readback.size() - equals - 2);
    unsigned number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > powered_reading) {
            return false;
        }
    }
    return number == powered_reading;
}

int GPGSV(char* line, gsv_record* record) {
    int field = 0;
    char* start = line;
    for (char* p = line;; ++p) {
        const char c = *p;
        if (c != ',' && c != '*' && c != '\0') {
            continue;
        }
        *p = '\0';
        if (field == 0) {
            store(record->sentence_id, start);
        } else if (field == 1) {
            store(record->message_count, start);
        } else if (field == 2) {
            store(record->message_number, start);
        } else if (field == 3) {
            store(record->satellites_in_view, start);
        } else if (field <= 19) {
            auto& block = record->satellite[(field - 4) / 4];
            switch ((field - 4) % 4) {
            case 0:
                store(block.prn, start);
                break;
            case 1:
                store(block.elevation, start);
                break;
            case 2:
                store(block.azimuth, start);
                break;
            default: {
                store(block.snr, start);
                const int cn = slot_number(block.snr);
                std::printf("PRN= %d, CN: %d\n", slot_number(block.prn), cn);
                if (cn > strong_cn) {
                    return 1;
                }
            }
            }
        } else if (field == 20) {
            store(record->trailer, 4, start);
        }
        if (c == '\0') {
            return 0;
        }
        ++field;
        start = p + 1;
    }
}

void gps_serial_setup(int byte_mode) {
    io::Fd line(::open(serial_device, O_RDWR));
    termios attributes{};
    if (!line.ok() || ::tcgetattr(line.get(), &attributes) != 0) {
        return;
    }
    if (::cfsetispeed(&attributes, B0) != 0 || ::cfsetospeed(&attributes, B9600) != 0) {
        return;
    }
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (byte_mode) {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        attributes.c_cc[VMIN] = 0;
        attributes.c_cc[VTIME] = 10;
    } else {
        attributes.c_lflag |= ICANON;
        attributes.c_cc[VMIN] = 0;
        attributes.c_cc[VTIME] = 0;
    }
    (void)::tcsetattr(line.get(), TCSANOW, &attributes);
}

void gps_test() {
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[read_size + 1]);
    if (!buffer) {
        return;
    }
    char* const text = buffer.get();

    if (!power_stage(text)) {
        return;
    }

    // Stage 2: does the receiver send anything at all?
    gps_serial_setup(1);
    io::Fd serial(::open(serial_device, O_RDWR));
    read_serial(serial.get(), text, byte_wait_ms);
    if (text[0] == '\0') {
        std::printf("[GPS] NMEA data receive failed 00\n");
        return;
    }
    gps_serial_setup(0);
    std::printf("[GPS] NMEA data receive OK\n");
    gps_serial_setup(1);

    // Stage 3: a stopped receiver falls silent; started again, it sends NMEA sentences.
    write_command(serial.get(), ubx_gps_stop);
    io::pause_seconds(1);
    read_serial(serial.get(), text, byte_wait_ms); // what arrived since the stop, discarded
    read_serial(serial.get(), text, byte_wait_ms);
    if (text[0] != '\0') {
        std::printf("[GPS] Cold start testing failed 00\n");
        return;
    }
    write_command(serial.get(), ubx_gps_start);
    io::pause_seconds(1);
    gps_serial_setup(0);
    if (!cold_start_resumed(serial.get(), text)) {
        return;
    }

    signal_stage(serial.get(), text);
}
