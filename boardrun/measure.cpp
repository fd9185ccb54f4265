/*
 * Supplies what a run's record holds beyond the tests' own lines: the operator's answer as one
 * more measurement, a random id and a timestamp.
 */
#include "measure.hpp"

#include "checks.hpp"

#include <base/io.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <sys/random.h>

namespace run {

// Works on a copy, so calling it twice does not add the answer twice. The answer joins only when
// the test asks a question, ran at least once, was not skipped and has an answer text.
std::vector<Measurement> measurements(const Record& r) {
    std::vector<Measurement> out = r.measurements;
    const PlanEntry& entry = *r.entry;
    if (entry.test->question && r.attempts > 0 && r.verdict != Verdict::skip &&
        !r.answer.empty()) {
        Measurement m;
        m.name = "operator_answer";
        // Matched by exact text: any other wording reads "none" and so misses the "yes" limit
        // below.
        m.text = r.answer == "operator answered yes"  ? "yes"
                 : r.answer == "operator answered no" ? "no"
                                                      : "none";
        m.limits.expect = "yes";
        m.met = m.text == "yes";
        out.push_back(std::move(m));
    }
    return out;
}

std::string random_uuid() {
    unsigned char b[16];
    // A short count is treated like a failure, so the id never holds unset bytes.
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        // A kernel older than getrandom (3.17): its device.
        io::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (!fd.ok() || ::read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
            return {};
        }
    }
    // The low bits stay random: 0xab becomes 0x4b here, and 0xff becomes 0xbf below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122's variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string utc_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    ::gmtime_r(&ts.tv_sec, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Milliseconds are cut, not rounded: 51999999 ns gives ".051Z".
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return text;
}

} // namespace run
