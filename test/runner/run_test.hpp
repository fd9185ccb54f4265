// Helpers for boardrun's end-to-end tests: boardrun runs on a simulated board and starts the
// real boardtest there for each test of its plan.
#pragma once

#include "board.hpp"
#include "expect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs boardrun with `args` on the board, with the boardtest under test.
inline sim::Result run_boardrun(sim::Board& board, const std::vector<std::string>& args,
                                sim::RunOptions options = {}) {
    std::vector<std::string> argv = {BOARDRUN_BINARY, "--boardtest", sim::boardtest_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return board.run(BOARDRUN_BINARY, argv, options);
}

// Every line of a tool's output as KTAP diagnostics.
inline std::string diagnostics(const std::string& output) {
    std::string out;
    size_t at = 0;
    while (at < output.size()) {
        const size_t nl = output.find('\n', at);
        const size_t end = nl == std::string::npos ? output.size() : nl;
        out += "# " + output.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// The standard output lines that are not diagnostics.
inline std::string results_only(const std::string& ktap) {
    std::string out;
    size_t at = 0;
    while (at < ktap.size()) {
        const size_t nl = ktap.find('\n', at);
        const std::string line = ktap.substr(at, nl - at);
        if (line.rfind("# ", 0) != 0) {
            out += line + "\n";
        }
        at = nl == std::string::npos ? ktap.size() : nl + 1;
    }
    return out;
}
