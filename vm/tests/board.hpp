// The emulated board's end-to-end tests share one board, booted once for the whole run.
#pragma once

#include "session.hpp"

#include <gtest/gtest.h>

#include <string>

// The board of this run.
vm::Session& board();

struct Expected {
    std::string out;
    std::string err;
    int status;
};

inline void expect_result(const vm::Result& result, const Expected& expected) {
    EXPECT_FALSE(result.timed_out) << "the run was stopped at its time limit";
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.status, expected.status);
}

// The two banners of a test with what it printed in between.
inline std::string banners(const std::string& name, const std::string& body = "") {
    return "[" + name + "] start test\n" + body + "[" + name + "] end test\n";
}

// Runs a shell command that must work, and gives its standard output.
inline std::string shell(const std::string& command) {
    const vm::Result result = board().run(command);
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}

// A case of a table-driven test carries a label that names it.
struct Case {
    const char* label;
};
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return info.param.label;
    }
};
