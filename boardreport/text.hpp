// The report for machines and terminals: JUnit XML for a CI server, the overview as plain text.
#pragma once

#include "overview.hpp"
#include "record.hpp"

#include <string>
#include <vector>

namespace report {

// One test suite per record (its time from the record's start to its end), one test case per
// test: a failed, timed-out or stopped test is a <failure> with its reason, a skipped one
// <skipped>; its measurements are <properties>; its lines go to <system-out>/<system-err>.
std::string junit_xml(const std::vector<Record>& records);

// The overview for a terminal: every text from a record with its control characters (escape
// sequences, NUL, line ends) shown as '?', each entry on a line of its own.
std::string summary_text(const Overview& overview, const std::string& filters);

// A text safe on a terminal: C0 and C1 control characters and DEL become '?'.
std::string terminal_text(const std::string& text);

// The failure modes as the summary prints them.
std::string failure_modes_text(const Glance& glance);

} // namespace report
