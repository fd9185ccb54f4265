// A plan's run: each test started through the supervisor with its time limit, its lines judged
// as they pass, the operator told and asked, results reported in plan order as soon as they are
// known, and every way of ending (the plan's end, a signal, a report nobody can take) handled.
#pragma once

#include "operator.hpp"
#include "options.hpp"
#include "output.hpp"
#include "record_file.hpp"
#include "report.hpp"

#include <vector>

namespace run {

// Signals reach the loop as bytes on a pipe (0 is the output's own wake-up). SIGINT, SIGTERM,
// SIGHUP and SIGQUIT stop the plan; SIGPIPE is ignored (a write error says it).
class Signals {
  public:
    Signals();
    int read_end() const {
        return ends_[0];
    }
    int write_end() const {
        return ends_[1];
    }
    // Reads what has come; returns a stopping signal's number, 0 when none came.
    int take();

  private:
    static int ends_[2];
};

// Runs `plan` and writes its KTAP report to `output` (which wakes the loop through `signals`),
// and each test's entry to `record` when there is one. Returns the records, in plan order,
// without their lines, and sets `stopped_by` to the reason the run was stopped, empty when it
// ran to its end.
std::vector<Record> run_plan(const Config& config, const std::vector<PlanEntry>& plan,
                             Operator& person, Output& output, Signals& signals,
                             std::string& stopped_by, RecordFile* record = nullptr);

} // namespace run
