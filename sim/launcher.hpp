// How a program starts on the board: a native build directly with the testbed's preload
// library, an ARM build under qemu-arm with the ARM preload library.
#pragma once

#include "board.hpp"

#include <string>
#include <vector>

namespace sim {

// What to execute for a program on the testbed at `root`: the executable, its argument vector
// and what its environment needs added.
struct Launch {
    std::string exe;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
};
Launch launch(const std::string& root, const std::string& program,
              const std::vector<std::string>& argv);

} // namespace sim
