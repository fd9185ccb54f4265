// What an end-to-end case expects of a run of the tool, on the simulated or the emulated board:
// its exact standard output, standard error and exit status.
#pragma once

#include "cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

struct Expected {
    std::string out;
    std::string err;
    int status;
};

namespace detail {
// Whether a run can report a fixture of its board that did not do its part.
template <class Result, class = void> struct has_fixture_error : std::false_type {};
template <class Result>
struct has_fixture_error<Result, std::void_t<decltype(std::declval<Result>().fixture_error)>>
    : std::true_type {};
} // namespace detail

// Compares a run (sim::Result or vm::Result) with what was expected.
template <class Result> void expect_result(const Result& result, const Expected& expected) {
    if constexpr (detail::has_fixture_error<Result>::value) {
        // A fault or watch that did not do its part leaves the run showing nothing about the
        // tool.
        if (!result.fixture_error.empty()) {
            ADD_FAILURE() << "the simulated board's fixture failed:\n" << result.fixture_error;
            return;
        }
    }
    EXPECT_FALSE(result.timed_out) << "the run was stopped at its time limit";
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.status, expected.status);
}

// The two banners of a test with what it printed in between.
inline std::string banners(const std::string& name, const std::string& body = "") {
    return "[" + name + "] start test\n" + body + "[" + name + "] end test\n";
}
