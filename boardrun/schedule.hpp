// Which test of a plan starts next: tests run side by side only when they share no device, and
// never two that need the operator at once.
#pragma once

#include <cstddef>
#include <vector>

namespace run {

enum class State { pending, running, done };

struct Slot {
    unsigned devices = 0;
    bool needs_operator = false;
    State state = State::pending;
};

// The first pending slot, in plan order, that may start beside the running ones with at most
// `jobs` running; -1 when none may.
int next_to_start(const std::vector<Slot>& slots, int jobs);

} // namespace run
