// vmboard: boots the emulated board, runs boardtest with the given arguments on it, passing its
// output and exit status through, and powers the board off.
//
//   vmboard [--pictures DIR] ARGS...
//
// The board is a healthy one: its operator presses the key a key test waits for and touches
// the panel during the touch test, and its GPS receiver talks. --pictures DIR saves, as
// DIR/lcd-N.png, each picture of one colour other than black that the display showed during the
// run (looked at four times a second): the test pictures, not the consoles.

#include "operator.hpp"
#include "session.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string pictures;
    if (args.size() >= 2 && args[0] == "--pictures") {
        pictures = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vmboard: %s\n", e.what());
        return 125;
    }
}
