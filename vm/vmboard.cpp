// vmboard: boots the emulated board, runs boardtest with the given arguments on it, passing its
// output and exit status through, and powers the board off.
//
//   vmboard [--pictures DIR] ARGS...
//
// The board is a healthy one: its operator presses the key a key test waits for and touches
// the panel during the touch test, and its GPS receiver talks. --pictures DIR saves, as
// DIR/lcd-N.png, each picture of one colour other than black that the display showed during the
// run (looked at four times a second): the test pictures, not the consoles.
//
// Exit status: the tool's; 124 when it passed its 600 s limit, 125 when the board could not be
// booted, 141 (128 + SIGPIPE, as a shell reports a writer whose reader went) when standard
// output was closed: the board is powered off at once. SIGHUP, SIGINT and SIGTERM power the
// board off and then end vmboard by that signal. Whatever else ends vmboard (SIGKILL, a crash)
// ends the board with it (see vm/session.hpp).

#include "operator.hpp"
#include "session.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Standard output's reader went (or it was never open).
struct OutputClosed {};

bool output_closed() {
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

} // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string pictures;
    if (args.size() >= 2 && args[0] == "--pictures") {
        pictures = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // A write to a closed standard output fails instead, and the run ends as below.
    std::signal(SIGPIPE, SIG_IGN);
    vm::stop_on_signals();
    try {
        vm::Session session;
        std::fprintf(stderr, "vmboard: the board booted in %.1f s\n", session.boot_seconds());
        vm::Operator board_operator(session, sim::healthy_gps());
        std::string command = "boardtest";
        for (const std::string& arg : args) {
            command += " " + vm::quoted(arg);
        }
        vm::RunOptions options;
        options.pass_through = true;
        options.time_limit = 600;
        std::vector<uint8_t> last;
        int saved = 0;
        double next_dump = 0;
        if (!pictures.empty()) {
            std::filesystem::create_directories(pictures);
        }
        options.model = [&](double seconds, const std::string& out) {
            if (output_closed()) {
                throw OutputClosed{};
            }
            board_operator(seconds, out);
            if (pictures.empty() || seconds < next_dump) {
                return;
            }
            next_dump = seconds + 0.25;
            const vm::Picture now = session.screendump();
            const size_t pixels = static_cast<size_t>(now.width) * now.height;
            const bool one_colour =
                pixels > 0 && now.count(now.rgb[0], now.rgb[1], now.rgb[2]) == pixels;
            const bool black = now.count(0, 0, 0) == pixels;
            if (one_colour && !black && now.rgb != last) {
                const std::string path = pictures + "/lcd-" + std::to_string(++saved) + ".png";
                session.save_png(path);
                std::fprintf(stderr, "vmboard: saved %s\n", path.c_str());
                last = now.rgb;
            }
        };
        const vm::Result result = session.run(command, options);
        if (result.timed_out) {
            std::fprintf(stderr,
                         "vmboard: boardtest did not finish within %.0f s and was stopped\n",
                         options.time_limit);
            return 124;
        }
        return result.status;
    } catch (const vm::Interrupted& e) {
        std::fprintf(stderr, "vmboard: %s: the board was powered off\n", e.what());
        std::signal(e.signal, SIG_DFL);
        std::raise(e.signal);
        return 128 + e.signal;
    } catch (const OutputClosed&) {
        std::fprintf(stderr, "vmboard: standard output was closed: the board was powered off\n");
        return 141;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vmboard: %s\n", e.what());
        return 125;
    }
}
