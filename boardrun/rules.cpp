/*
 * Finds a plan entry's setting by its name: declared() gives its place in the test's table, and
 * number() and text() read that place in their lists, which must follow the table's order.
 */
#include "rules.hpp"

#include <stdexcept>

namespace run {

size_t PlanEntry::declared(std::string_view name) const {
    for (size_t i = 0; test->settings[i].name; ++i) {
        if (name == test->settings[i].name) {
            return i;
        }
    }
    throw std::logic_error(std::string(test->name) + " declares no setting " + std::string(name));
}

double PlanEntry::number(std::string_view name) const {
    return numbers[declared(name)];
}

const std::string& PlanEntry::text(std::string_view name) const {
    return texts[declared(name)];
}

} // namespace run
