// The end-to-end suite's entry: testbeds go under the build tree, so that one a killed run
// leaves behind stays out of the shared temporary folder; each run removes those that runs
// killed outright left.

#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char* argv[]) {
    ::setenv("TMPDIR", SIM_TMPDIR, 1);
    sim::remove_abandoned_boards();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
