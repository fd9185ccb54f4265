// Judging one run of a test: the rule turns its lines, as they pass, and its exit status into a
// verdict, a reason and the values read. Lines are judged one by one as they arrive, so that
// nothing of a test's output needs to be kept for its verdict.
#pragma once

#include "checks.hpp"
#include "plan.hpp"
#include "supervisor.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run {

using supervisor::Stream;

// A line of a test's output as the report shows it.
struct Line {
    double time = 0; // seconds from the test's start until the line was complete
    Stream stream = Stream::out;
    std::string text; // without its newline
    bool cut = false; // longer than the bound, or cut where the part left out begins or ends
    bool gap = false; // not a line: where the middle part of a stream was left out
    uint64_t bytes = 0; // the bytes it had, its newline included (0: as many as it shows)
};

enum class Verdict { pass, fail, skip, timeout, error };
const char* verdict_name(Verdict verdict);

struct Judgement {
    Verdict verdict = Verdict::pass;
    std::string reason; // empty on a pass
    Values values;
    // What the test measured, as its check declares it: the test's readings with their limits,
    // then those of single items (satellites, touch samples).
    std::vector<Measurement> measurements;
};

// Judges the lines of one run as they pass; conclude() gives the verdict.
class Judge {
  public:
    explicit Judge(const PlanEntry& entry);
    void line(Stream stream, std::string_view text);
    // `status` is the exit status, or -1 when the process ended on a signal.
    Judgement conclude(int status) const;

  private:
    const PlanEntry* entry_;
    bool bad_ = false;     // a failure line came: bad_text_ holds what it means
    bool bad_err_ = false; // ... and it came on standard error, which says most
    std::string bad_text_;
    bool end_banner_ = false;
    std::vector<bool> required_;
    CheckState check_;
};

// Judges a finished run from all its lines at once.
Judgement judge(const PlanEntry& entry, const std::vector<Line>& lines, int status);

} // namespace run
