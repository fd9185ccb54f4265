// The board's touchscreen: an evdev node that answers the requests the touchscreen library's
// input module makes and delivers touch frames in the tool's record layout.
// Public header of the simulated board, a device model over the base (see board.hpp).
#pragma once

#include "board.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct TouchScenario {
    int number = 1;            // /dev/input/event<number>
    bool rejected = false;     // answers no evdev request: the library cannot use it
    bool no_touch_key = false; // answers every request, but has no touch key: not a touchscreen
    bool read_error = false;   // every read fails with EIO
    std::string frames;        // what the panel has sent when the tool starts reading
    // Frames the panel sends while the tool runs, each at its time: seconds from the tool's first
    // request to the device (its first read through the library), so that start-up time does not
    // count. The log shows each as "frames" where it was sent.
    std::vector<std::pair<double, std::string>> later;
    // Each fresh open (the library's first request) finds the frames anew, whatever an earlier
    // reader left unread dropped: the panel is touched again for every run of a long session.
    bool again = false;
};

// One touch frame: position and pressure, then the synchronisation record. `first` adds the
// touch key going down.
std::string touch_frame(int x, int y, int pressure, uint32_t sec, uint32_t usec,
                        bool first = false);
// The pen lifted: the touch key up, pressure 0.
std::string release_frame(uint32_t sec, uint32_t usec);

class TouchLog {
  public:
    std::vector<std::string> requests() const; // "EVIOCGRAB 1", ..., and "frames" when sent

  private:
    friend class Touchscreen;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::shared_ptr<const TouchLog> add_touchscreen(Board& board, const TouchScenario& scenario);

} // namespace sim
