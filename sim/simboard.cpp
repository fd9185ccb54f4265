// simboard: runs boardtest with the given arguments on a healthy simulated board, passing its
// output and exit status through.

#include "board.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    try {
        sim::Board board;
        sim::make_healthy(board);
        sim::RunOptions options;
        options.pass_through = true;
        options.time_limit = 600;
        const sim::Result result =
            board.run_tool(std::vector<std::string>(argv + 1, argv + argc), options);
        if (result.timed_out) {
            std::fprintf(stderr,
                         "simboard: boardtest did not finish within %.0f s and was stopped\n",
                         options.time_limit);
            return 124;
        }
        return result.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simboard: %s\n", e.what());
        return 125;
    }
}
