// The healthy board: every device model on the base, present and healthy, as simboard and the
// console run the tool on. Public header of the simulated board (see board.hpp); it sits above
// the models, which sit above the base.
#pragma once

#include "board.hpp"
#include "chip.hpp"
#include "display.hpp"

#include <memory>

namespace sim {

// The board's USB Bluetooth module.
void add_bluetooth_module(Board& board);

// What a healthy board lets a caller look at after a run.
struct HealthyBoard {
    std::shared_ptr<const DisplayLog> display;
    std::shared_ptr<const FramebufferScenario> framebuffer;
    std::shared_ptr<const ChipView> chip;
};

// A board whose every device is present and healthy, as simboard runs the tool on. With
// `long_session` the devices serve one run of the tool after another: the GPS receiver goes
// through its stop and start again, the touch panel is touched again at each open.
HealthyBoard make_healthy(Board& board, bool long_session = false);

} // namespace sim
