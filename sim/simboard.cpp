// simboard: runs boardtest with the given arguments on a healthy simulated board, passing its
// output and exit status through.
//
//   simboard [--pictures DIR] ARGS...
//
// --pictures DIR saves each picture the panel showed during the run as DIR/lcd-N.png.
//
// A SIGTERM, SIGINT or SIGHUP goes on to boardtest and everything it started; simboard then
// ends by the same signal.
//
//   simboard --console PATH [--scenario NAME] [--share DIR]...
//
// keeps a board up (healthy, or with the scenario's fault) and serves its serial console on a
// pty linked at PATH, until SIGTERM. The console's shell runs in a sandbox that holds only the
// board, and each DIR of the host, read-only at the same place.

#include "console.hpp"
#include "display.hpp"
#include "healthy.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int console_main(const std::vector<std::string>& args) {
    sim::ConsoleOptions options;
    options.boardrun = sim::boardrun_binary();
    for (size_t i = 0; i < args.size(); i += 2) {
        const bool known = args[i] == "--console" || args[i] == "--scenario" || args[i] == "--share";
        if (i + 1 >= args.size() || !known) {
            std::fprintf(stderr, "usage: simboard --console PATH [--scenario NAME] [--share DIR]..."
                                 "\nscenarios:\n");
            for (const sim::ConsoleBoard& s : sim::console_boards()) {
                std::fprintf(stderr, "  %-14s %s\n", s.name, s.description);
            }
            return 2;
        }
        if (args[i] == "--share") {
            std::error_code error;
            const std::filesystem::path dir = std::filesystem::canonical(args[i + 1], error);
            if (error || !std::filesystem::is_directory(dir)) {
                std::fprintf(stderr, "simboard: --share %s: not a folder\n", args[i + 1].c_str());
                return 2;
            }
            options.shares.push_back(dir);
        } else {
            (args[i] == "--console" ? options.link : options.scenario) = args[i + 1];
        }
    }
    try {
        return sim::serve_console(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simboard: %s\n", e.what());
        return 125;
    }
}

} // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--console") {
        return console_main(args);
    }
    std::string pictures;
    if (args.size() >= 2 && args[0] == "--pictures") {
        pictures = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    int passed_on = 0;
    try {
        sim::Board board;
        const sim::HealthyBoard healthy = sim::make_healthy(board);
        sim::RunOptions options;
        options.pass_through = true;
        options.time_limit = 600;
        options.pass_on_signals = true;
        const sim::Result result = board.run_tool(args, options);
        if (!result.fixture_error.empty()) {
            std::fprintf(stderr, "simboard: %s\n", result.fixture_error.c_str());
            return 125;
        }
        passed_on = result.signal_passed_on;
        if (passed_on != 0) {
            // Out of the try: the board is taken down first, then simboard goes the signal's way.
        } else if (result.timed_out) {
            std::fprintf(stderr,
                         "simboard: boardtest did not finish within %.0f s and was stopped\n",
                         options.time_limit);
            return 124;
        } else {
            if (!pictures.empty()) {
                std::filesystem::create_directories(pictures);
                const auto frames = healthy.display->frames();
                for (size_t i = 0; i < frames.size(); ++i) {
                    const std::string path = pictures + "/lcd-" + std::to_string(i + 1) + ".png";
                    sim::write_png(path, frames[i], *healthy.framebuffer);
                    std::fprintf(stderr, "simboard: saved %s\n", path.c_str());
                }
            }
            return result.status;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simboard: %s\n", e.what());
        return 125;
    }
    std::signal(passed_on, SIG_DFL);
    std::raise(passed_on);
    return 128 + passed_on;
}
