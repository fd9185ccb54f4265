// Helpers for the end-to-end tests: each case runs the real boardtest on a simulated board and
// compares its exact standard output, standard error and exit status.
#pragma once

#include "board.hpp"
#include "cases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

struct Expected {
    std::string out;
    std::string err;
    int status;
};

inline void expect_result(const sim::Result& result, const Expected& expected) {
    EXPECT_FALSE(result.timed_out) << "the run was stopped at its time limit";
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.status, expected.status);
}

// The two banners of a test with what it printed in between.
inline std::string banners(const std::string& name, const std::string& body = "") {
    return "[" + name + "] start test\n" + body + "[" + name + "] end test\n";
}

// One attribute's state in a scenario: a text, or a fault.
struct Node {
    std::optional<std::string> text;
    sim::Fault fault = sim::Fault::missing;
};
inline Node text(std::string t) {
    return {std::move(t)};
}
inline Node broken(sim::Fault f) {
    return {std::nullopt, f};
}
inline void place(sim::Board& board, const char* path, const Node& node) {
    if (node.text) {
        board.attribute(path, *node.text);
    } else {
        board.break_node(path, node.fault);
    }
}
