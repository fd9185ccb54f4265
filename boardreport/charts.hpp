// The overview's sections at a glance (failure modes as a Pareto chart, each measurement against
// its limits, the first-pass yield by hour and by day) and a board's changes between its records:
// SVG drawn here, no script, each chart with its table and a text alternative.
#pragma once

#include "glance.hpp"
#include "record.hpp"

#include <string>
#include <vector>

namespace report {

std::string glance_html(const Glance& glance);

// What changed from each record of a board to the next (records oldest first), newest first.
std::string changes_html(const std::vector<Record>& records);

// A board's page's file name: letters, digits, '.' and '-' kept, any other byte as _XX (hex).
std::string board_file_name(const std::string& board);

} // namespace report
