// simboard: runs boardtest with the given arguments on a simulated board, passing its output
// and exit status through.
//
//   simboard [--scenario NAME] [--pictures DIR] [--] ARGS...
//
// The board is healthy, or has the scenario's fault. --pictures DIR saves each picture the
// panel showed during the run as DIR/lcd-N.png. A SIGTERM, SIGINT or SIGHUP goes on to boardtest
// and everything it started; simboard then ends by the same signal.
//
//   simboard --console PATH [--scenario NAME] [--share DIR]...
//
// keeps a board up and serves its serial console on a pty linked at PATH, until SIGTERM. The
// console's shell runs in a sandbox that holds only the board, and each DIR of the host,
// read-only at the same place.
//
//   simboard --scenario list     (or ?) lists the scenarios
//   simboard --help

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

constexpr const char* usage_text =
    "usage: simboard [--scenario NAME] [--pictures DIR] [--] ARGS...\n"
    "       simboard --console PATH [--scenario NAME] [--share DIR]...\n"
    "       simboard --scenario list\n"
    "       simboard --help\n"
    "\n"
    "Runs boardtest with ARGS (a test's name) on a simulated board, passing its output and exit\n"
    "status through. With --console, keeps the board up and serves its serial console on a pty\n"
    "linked at PATH until SIGTERM.\n"
    "\n"
    "  --scenario NAME   the board: healthy (the default) or one with a fault; list shows them\n"
    "  --pictures DIR    save the pictures the panel showed as DIR/lcd-N.png\n"
    "  --console PATH    serve the board's console on a pty linked at PATH\n"
    "  --share DIR       show the host's DIR read-only inside the console (repeatable)\n"
    "  --help            show this text\n";

void list_scenarios(FILE* out) {
    for (const sim::ConsoleBoard& s : sim::console_boards()) {
        std::fprintf(out, "%-14s %s\n", s.name, s.description);
    }
}

// A mistake on the command line: the reason and the usage on standard error, status 2.
int usage_error(const std::string& reason) {
    std::fprintf(stderr, "simboard: %s\n%s", reason.c_str(), usage_text);
    return 2;
}

struct Options {
    std::string scenario = "healthy";
    std::string pictures;
    sim::ConsoleOptions console;
    bool serve = false;
    std::vector<std::string> tool_args;
};

int run_once(const Options& options) {
    int passed_on = 0;
    try {
        sim::remove_abandoned_boards();
        sim::Board board;
        const sim::HealthyBoard healthy = sim::make_healthy(board);
        sim::apply_board_scenario(board, options.scenario);
        sim::RunOptions run;
        run.pass_through = true;
        run.time_limit = 600;
        run.pass_on_signals = true;
        const sim::Result result = board.run_tool(options.tool_args, run);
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
                         run.time_limit);
            return 124;
        } else {
            if (!options.pictures.empty()) {
                std::filesystem::create_directories(options.pictures);
                const auto frames = healthy.display->frames();
                for (size_t i = 0; i < frames.size(); ++i) {
                    const std::string path =
                        options.pictures + "/lcd-" + std::to_string(i + 1) + ".png";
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

} // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    options.console.boardrun = sim::boardrun_binary();
    bool listing = false;
    size_t i = 0;
    // simboard's options come first; the first word that is none (or what follows "--") and
    // everything after it are boardtest's.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        const std::string& option = args[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        const bool takes_value = option == "--scenario" || option == "--pictures" ||
                                 option == "--console" || option == "--share";
        if (!takes_value) {
            return usage_error("unknown option " + option);
        }
        if (i + 1 >= args.size()) {
            return usage_error(option + " needs a value");
        }
        const std::string& value = args[++i];
        if (option == "--scenario") {
            options.scenario = value;
            listing = value == "list" || value == "?";
        } else if (option == "--pictures") {
            options.pictures = value;
        } else if (option == "--console") {
            options.console.link = value;
            options.serve = true;
        } else {
            std::error_code error;
            const std::filesystem::path dir = std::filesystem::canonical(value, error);
            if (error || !std::filesystem::is_directory(dir)) {
                return usage_error("--share " + value + ": not a folder");
            }
            options.console.shares.push_back(dir);
        }
    }
    options.tool_args.assign(args.begin() + static_cast<long>(i), args.end());
    if (listing) {
        list_scenarios(stdout);
        return 0;
    }
    bool known = false;
    for (const sim::ConsoleBoard& s : sim::console_boards()) {
        known = known || options.scenario == s.name;
    }
    if (!known) {
        return usage_error("unknown scenario " + options.scenario +
                           " (simboard --scenario list shows them)");
    }
    if (!options.serve) {
        if (!options.console.shares.empty()) {
            return usage_error("--share is for --console");
        }
        return run_once(options);
    }
    if (!options.tool_args.empty() || !options.pictures.empty()) {
        return usage_error("--console runs no test of its own (" +
                           (options.pictures.empty() ? options.tool_args[0] : "--pictures") +
                           ")");
    }
    options.console.scenario = options.scenario;
    try {
        return sim::serve_console(options.console);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simboard: %s\n", e.what());
        return 125;
    }
}
