/*
 * Finds the nth match by searching again one character past the match before, so matches may
 * overlap ("aa" occurs twice in "aaa"), then gives the time of the first piece whose end offset
 * reaches the match's end.
 */
#include <base/result.hpp>

namespace base {

double time_of(std::string_view out, const Arrivals& arrivals, std::string_view text, size_t nth) {
    size_t at = 0;
    for (size_t i = 0;; ++i, ++at) {
        at = out.find(text, at);
        if (at == std::string_view::npos) {
            return -1;
        }
        if (i == nth) {
            break;
        }
    }
    const size_t end = at + text.size();
    for (const auto& [offset, when] : arrivals) {
        if (offset >= end) {
            return when;
        }
    }
    return -1;
}

} // namespace base
