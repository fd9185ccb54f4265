// The board's u-blox GPS receiver on /dev/ttySAC1 and its power attribute: a model that reacts
// to what the tool sends, with knobs for the faults a receiver can show.
// Public header of the simulated board, a device model over the base (see board.hpp).
#pragma once

#include "board.hpp"
#include "receiver.hpp"

#include <memory>
#include <string>

namespace sim {

// What the model saw, for the tests to check.
struct GpsLog {
    std::string power_writes; // bytes written to the power attribute
    std::string received;     // bytes the tool sent on the serial line
};

// Puts the receiver and its power attribute on the board; the log fills as the tool runs.
std::shared_ptr<const GpsLog> add_gps(Board& board, GpsScenario scenario);

} // namespace sim
