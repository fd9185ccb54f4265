// What one run of a program did, as the one who started it saw it: its output with the times its
// pieces arrived, its exit status, whether its time limit ended it. The simulated board's runs
// and the emulated board's commands give one each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// When each piece of a stream arrived: the offset just past it in the text kept, and the
// seconds from the child's start.
using Arrivals = std::vector<std::pair<size_t, double>>;

// Seconds from the start until the nth (0-based) occurrence of `text` in `out` had fully
// arrived; a negative value when there is no such occurrence.
double time_of(std::string_view out, const Arrivals& arrivals, std::string_view text,
               size_t nth = 0);

struct RunResult {
    std::string out;
    std::string err;
    int status = -1; // exit status; 128 + signal number when killed
    bool timed_out = false;
    double seconds = 0; // from the start to the end

    // When each piece of standard output arrived.
    Arrivals out_arrivals;

    // Seconds from the start until the nth (0-based) occurrence of `text` had fully arrived on
    // standard output; a negative value when there is no such occurrence.
    double time_of(std::string_view text, size_t nth = 0) const {
        return base::time_of(out, out_arrivals, text, nth);
    }
};

} // namespace base
