// The emulated board's end-to-end tests share one board, booted once for the whole run.
#pragma once

#include "expect.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <string>

// The board of this run.
vm::Session& board();

// Runs a shell command that must work, and gives its standard output.
inline std::string shell(const std::string& command) {
    const vm::Result result = board().run(command);
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    return result.out;
}
