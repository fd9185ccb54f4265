// The simulated board's serial console: a board kept up for a long session, whose console is a
// pty that a farm's tools (labgrid, ser2net, LAVA) open like a board's UART. It shows a little
// boot text, a login prompt, then a shell in a sandbox that holds only the board: its /sys and
// /dev are the testbed's, boardtest, boardrun and the test links are on its search path, and
// it runs as an unprivileged user of the host with no network.
#pragma once

#include "board.hpp"

#include <string>
#include <vector>

namespace sim {

struct ConsoleOptions {
    std::string link;                 // where the console's pty is linked
    std::string scenario = "healthy"; // one of console_boards()
    std::string boardrun;             // the runner put on the board's search path, if any
    // Host folders the board sees read-only at the same place (a LAVA dispatcher's overlays).
    std::vector<std::string> shares;
};

struct ConsoleBoard {
    const char* name;
    const char* description;
};

// The boards simboard can start: a healthy one, and ones with a chosen fault.
const std::vector<ConsoleBoard>& console_boards();
// Gives a healthy board the named one's fault; throws std::invalid_argument for an unknown name.
void apply_board_scenario(Board& board, const std::string& name);

// Serves the console until SIGTERM, SIGINT or SIGHUP; then stops every process of the session,
// removes the link and returns 0. Throws when the console cannot be set up.
int serve_console(const ConsoleOptions& options);

// The runner built beside the simulator, or $BOARDRUN_BINARY; empty when there is none.
std::string boardrun_binary();

} // namespace sim
