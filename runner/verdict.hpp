// Judging one run of a test: its output cut into lines with their arrival times, and the rule
// that turns those lines and the exit status into a verdict, a reason and the values read.
#pragma once

#include "plan.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run {

enum class Stream { out, err };

struct Line {
    double time = 0; // seconds from the test's start until the line was complete
    Stream stream = Stream::out;
    std::string text; // without its newline
};

// Cuts one stream into lines as its bytes arrive; a last line without a newline comes out at
// finish(), the stream's end.
class LineSplitter {
  public:
    explicit LineSplitter(Stream stream) : stream_(stream) {}
    void feed(std::string_view bytes, double now, std::vector<Line>& lines);
    void finish(double now, std::vector<Line>& lines);

  private:
    Stream stream_;
    std::string part_;
};

enum class Verdict { pass, fail, skip, timeout, error };
const char* verdict_name(Verdict verdict);

// A value read from the lines, such as battery_mv.
using Values = std::vector<std::pair<std::string, long>>;

struct Judgement {
    Verdict verdict = Verdict::pass;
    std::string reason; // empty on a pass
    Values values;
};

// Judges one finished run that was not stopped: `status` is the exit status, or -1 when the
// process ended on a signal.
Judgement judge(const PlanEntry& entry, const std::vector<Line>& lines, int status);

// A line as a reason: quoted, trailing carriage return and blanks dropped.
std::string quote(std::string_view text);

} // namespace run
