// How a static ARM executable (the board's static build) starts on the simulated board. It takes
// no preload library: it runs under qemu-arm on the board's oldest core (ARMv4T) in a private
// mount namespace where the testbed's /sys and /dev stand at their real paths. Its children (this
// machine's programs) take the preload library as usual.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Whether `program` is an ELF executable with no program interpreter (linked statically).
bool is_static_elf(const std::string& program);

// The command that runs the static ARM executable `exe` with `argv` on the testbed at `root`.
std::vector<std::string> static_arm_launcher(const std::string& root, const std::string& exe,
                                             const std::vector<std::string>& argv);

} // namespace sim
