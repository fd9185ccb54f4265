// boardrun's command line and what it names: the options, the plan they make, and the checks
// of the files before anything runs. Every fault here ends boardrun with status 2.
#pragma once

#include "plan.hpp"
#include "report.hpp"

#include <base/io.hpp>

#include <optional>
#include <string>
#include <vector>

namespace run {

// boardrun's own error: "boardrun: <what>" on standard error, status 2.
using io::die;
constexpr int exit_runner_error = 2;

enum class OperatorMode { detect, present, absent };
// How much the console sees while a test runs (-q, default, -v).
enum class Verbosity { quiet, normal, verbose };

struct Config {
    std::string boardtest;
    std::string plan_file;
    std::string json_file;
    bool json_given = false; // --json, even with an empty name (which is refused)
    std::string dut, station; // for the record: --dut (or the plan's dut= line), --station
    std::string tty = "/dev/tty";
    std::optional<unsigned> has; // --has: the board's devices (the plan's has= line otherwise)
    int jobs = 1;
    int retries = 0;
    OperatorMode operator_mode = OperatorMode::detect;
    bool list = false;
    std::vector<std::string> names;
    // The console's side: live lines and heartbeats, the operator as a program speaking lines
    // on standard input and output, the record framed at the report's end (--json -).
    Verbosity verbosity = Verbosity::normal;
    bool operator_lines = false;
    bool json_framed = false;
};

// Reads the options; --help and --version are answered here.
Config parse_config(int argc, char** argv);

// What a run does, and on which board: its tests and the board's identity (--dut, else the plan
// file's dut= line; empty: none given).
struct Plan {
    std::vector<PlanEntry> tests;
    std::string dut;
};

// The plan the options make: the plan file's tests, then the names, or every automatic test.
// Checks that boardtest can run and the JSON file can be written. A test that uses a device the
// board lacks (--has, or the plan's has= line) is marked to be skipped.
Plan make_plan(const Config& config);

// The record's identity of this run: its id (when a record is asked for), the plan's board, the
// station, the versions, and its start, now.
RunInfo run_info(const Config& config, const Plan& plan);

// The tests with their kind, limit and devices, for --list.
void print_list();

} // namespace run
