// A plan: the tests to run, in order, each with its time limit, retries and judging settings.
// A plan file holds one test a line, `NAME [setting=value ...]`, with `#` comments:
//
//     BATTERY min=3500 max=4200   # a fresh cell
//     GPS timeout=300 retries=1
//     LCD answer=20
#pragma once

#include <record/record.hpp>

#include "catalog.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace run {

// The largest plan file read, and the most tests a plan (with the names given) may hold.
constexpr size_t max_plan_bytes = 1024 * 1024;
constexpr size_t max_plan_tests = 1000;

// An identity for the record (the board's, `--dut` or a plan's `dut=` line, and the station's),
// by the record's own rule.
using record::valid_identity;

// An entry with the test's defaults and the runner's retry count.
PlanEntry default_entry(const TestInfo& test, int retries);

// Where a plan went wrong: its line (1-based; 0 when not from a file) and what.
struct PlanError {
    int line = 0;
    std::string message;
};

// Reads a plan's text. On the first fault returns false with `error` filled and `plan` untouched.
// A line `dut=ID` names the board; `dut` (when given) receives it. A line `has=DEVICE,...` says
// which devices the board has (the names --list shows); `has` (when given) receives them, and
// keeps all_devices when the plan has no such line.
bool parse_plan(std::string_view text, int retries, std::vector<PlanEntry>& plan, PlanError& error,
                std::string* dut = nullptr, unsigned* has = nullptr);

// The reason a test is skipped on a board that has only the devices `has`, or "" when the board
// has all the test uses: "this board has no battery gauge".
std::string lacking(const TestInfo& test, unsigned has);

// The plan without names or a file: every automatic test, in the tool's order.
std::vector<PlanEntry> automatic_plan(int retries);

// A count or limit from text: a whole, non-negative decimal number (seconds may have a
// fraction of up to six digits, and are at most a day); false for anything else, such as `10s`,
// `-1`, `0x10`, `1e3` or an empty text.
bool parse_count(std::string_view text, long& value);
bool parse_seconds(std::string_view text, double& value);

} // namespace run
