/*
 * Picks the slot to start in two passes: the first gathers what the running slots occupy, the
 * second takes a pending one that clashes with none of it.
 */
#include "schedule.hpp"

namespace run {

int next_to_start(const std::vector<Slot>& slots, int jobs) {
    int running = 0;
    unsigned busy = 0;
    bool operator_busy = false;
    for (const Slot& slot : slots) {
        if (slot.state == State::running) {
            ++running;
            busy |= slot.devices;
            operator_busy = operator_busy || slot.needs_operator;
        }
    }
    if (running >= jobs) {
        return -1;
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        // A blocked slot does not hold back later ones: with device bits 1 busy, a slot with 3 is
        // passed over and one with 4 may start.
        if (slot.state == State::pending && !(slot.devices & busy) &&
            !(slot.needs_operator && operator_busy)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace run
