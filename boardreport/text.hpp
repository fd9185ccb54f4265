// The report for machines and terminals: JUnit XML for a CI server, the overview as plain text.
#pragma once

#include "overview.hpp"
#include "record.hpp"

#include <string>
#include <vector>

namespace report {

// One test suite per record, one test case per test: a failed, timed-out or stopped test is a
// <failure> with its reason, a skipped one <skipped>; its lines go to <system-out>/<system-err>.
std::string junit_xml(const std::vector<Record>& records);

std::string summary_text(const Overview& overview, const std::string& filters);

} // namespace report
