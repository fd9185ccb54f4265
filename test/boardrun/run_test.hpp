// Helpers for boardrun's end-to-end tests: boardrun runs on a simulated board and starts the
// real boardtest there for each test of its plan.
#pragma once

#include "board.hpp"
#include "expect.hpp"
#include "healthy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

using Json = nlohmann::json;

inline std::string read_text(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return text;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

inline Json read_json(const sim::Board& board, const std::string& name = "report.json") {
    const std::string text = read_text(board.work_dir() + "/" + name);
    if (text.empty()) {
        ADD_FAILURE() << "boardrun wrote no " << name;
        return Json::object();
    }
    return Json::parse(text);
}

// The whole report: its header, `body` (the results with their diagnostics) and kselftest's
// totals, counted from the body's result lines.
inline std::string ktap(const std::string& body, int count) {
    int pass = 0, fail = 0, skip = 0, error = 0;
    for (size_t at = 0; at < body.size();) {
        const size_t nl = body.find('\n', at);
        const std::string line = body.substr(at, nl - at);
        at = nl == std::string::npos ? body.size() : nl + 1;
        if (line.rfind("ok ", 0) == 0) {
            ++(line.find(" # SKIP ") != std::string::npos ? skip : pass);
        } else if (line.rfind("not ok ", 0) == 0) {
            const bool stopped = line.find(" # stopped") != std::string::npos ||
                                 line.find(" # not run: ") != std::string::npos;
            ++(stopped ? error : fail);
        }
    }
    return "KTAP version 1\n1.." + std::to_string(count) + "\n" + body +
           "# Totals: pass:" + std::to_string(pass) + " fail:" + std::to_string(fail) +
           " xfail:0 xpass:0 skip:" + std::to_string(skip) + " error:" + std::to_string(error) +
           "\n";
}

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

// The standard output lines that are not a test's diagnostics.
inline std::string results_only(const std::string& ktap) {
    std::string out;
    size_t at = 0;
    while (at < ktap.size()) {
        const size_t nl = ktap.find('\n', at);
        const std::string line = ktap.substr(at, nl - at);
        if (line.rfind("# ", 0) != 0 || line.rfind("# Totals: ", 0) == 0) {
            out += line + "\n";
        }
        at = nl == std::string::npos ? ktap.size() : nl + 1;
    }
    return out;
}
