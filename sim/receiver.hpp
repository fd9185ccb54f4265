// The board's u-blox GPS receiver: a model that reacts to the UBX commands it hears on its
// serial line and answers with NMEA sentences, with knobs for the faults a receiver can show. It
// speaks on any descriptor: the device side of a pty, or a socket behind an emulated UART.
// Public header of the simulated board (see board.hpp); the emulated board uses it too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

// One burst: the sentences a receiver sends in one second, each with its line end.
using Burst = std::vector<std::string>;

struct GpsScenario {
    enum class Power {
        served,     // the attribute switches the receiver on and reads back `readback`
        missing,    // no attribute: the receiver is powered all along
        unreadable, // opens, but every read and write fails: the receiver is powered all along
    };
    Power power = Power::served;
    std::string readback = "1, V=3000\n";

    bool serial_line = true; // false: no /dev/ttySAC1 at all
    bool talks = true;       // false: never a byte
    bool obeys_stop = true;  // false: keeps talking after the stop command
    bool resumes = true;     // false: silent after the start command
    // Sent once the receiver is powered, repeated every `period` seconds.
    std::vector<Burst> before_stop;
    // Sent after the start command, in order; the last burst repeats unless told otherwise.
    std::vector<Burst> after_start;
    bool after_start_repeats = true;
    // A stop command after the start begins the cycle again, so the receiver serves one run of
    // the tool after another (a board kept up for a long session); what it sends while nobody
    // holds the line open is lost, as on a UART whose port is closed.
    bool cycles = false;

    int baud = 9600;           // pace of the bytes on the line (ten bits a byte)
    double period = 1.0;       // seconds from one burst to the next
    double resume_delay = 1.5; // seconds from the start command to the first burst
    // A pause: once the after-start burst before number `pause_before` has left, the receiver
    // stays silent this many seconds before the next.
    double pause = 0;
    size_t pause_before = 0;
};

// Bursts of a stored capture of a real receiver ("ublox-lea-5h", "ublox-neo-m8n"), one per
// epoch, each sentence ending in CR LF.
std::vector<Burst> capture_bursts(const std::string& name);
// A sentence from its body (between "$" and "*"), with checksum and CR LF.
std::string nmea(const std::string& body);
// The bursts with every carrier-to-noise value of their $GPGSV sentences changed by `change`
// (empty values stay empty), checksums recomputed.
std::vector<Burst> with_cn(std::vector<Burst> bursts, int (*change)(int cn));

// A healthy receiver: the LEA-5H capture before the stop; after the start, three bursts in which
// every satellite is weak, then the capture with each value 8 dB-Hz higher, which brings the
// strongest satellites above 44.
GpsScenario healthy_gps();

// The receiver on the device end of a serial line. Call run() every few milliseconds: it reads
// what the tool sent and writes the bursts at the line's pace. `received` keeps the first
// `kept_bytes` the tool sent (what a test checks); what comes after is heard (the commands are
// still understood) and not kept, so a line flooded with bytes costs no memory.
class Receiver {
  public:
    static constexpr size_t kept_bytes = 64 * 1024;

    // Takes `line` (made non-blocking) for its use; the caller keeps it open.
    Receiver(int line, GpsScenario scenario, std::string& received);

    // `now`: seconds on any steady clock; `powered`: whether the receiver has power.
    void run(double now, bool powered);

  private:
    enum class State { talking, stopped, resuming };

    void listen(double now);
    void stop();
    void resume(double now);
    bool line_open() const;
    void queue(const std::vector<Burst>& bursts, double now);
    void send(double now);

    int line_;
    GpsScenario scenario_;
    std::string& received_;
    State state_ = State::talking;
    std::string pending_;
    double credit_ = 0;
    double last_ = 0;
    double next_burst_ = 0;
    double resume_at_ = 0;
    size_t burst_ = 0;
    size_t heard_ = 0; // bytes heard since the current cycle began
    std::string tail_; // the last bytes heard, as many as both commands take
    bool paused_ = false;
};

} // namespace sim
