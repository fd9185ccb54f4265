// The factory record's parts that boardrun writes on the board and boardreport reads on the host
// (schema/boardrun-record.schema.json): a measurement with its limits, the board's identity rule,
// which verdicts are failures. Header only, nothing beyond the C++ library: the board's static
// build and the host programs include it alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace record {

// What a reading was judged against: min and max hold the value itself, above and below
// exclude it, expect is the one good text. None at all: a reading that is only read.
struct Limits {
    std::optional<double> min, max, above, below;
    std::optional<std::string> expect;
    bool empty() const { return !min && !max && !above && !below && !expect; }
};

struct Measurement {
    std::string name;
    std::optional<double> value; // a number,
    std::string text;            // or a text (the operator's answer)
    std::string unit;
    Limits limits;
    bool met = true;                 // within its limits (a reading without limits: read)
    std::optional<long> prn, sample; // the satellite or the touch sample it belongs to
};

// A board's identity (its serial number): 1 to 128 printable ASCII characters, no blank, so
// that a shell, a file name part and every database take it as one word.
constexpr bool valid_identity(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (const char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// A verdict that counts as a failure: the test failed, ran out of time or could not be run.
constexpr bool failed_verdict(std::string_view verdict) {
    return verdict == "fail" || verdict == "timeout" || verdict == "error";
}

} // namespace record
