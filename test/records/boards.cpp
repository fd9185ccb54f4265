// Runs boardrun's automatic plan on three simulated boards (healthy, a flat battery, no
// backlight), each with its --dut and --station, and leaves each record in FOLDER/DUT.json.
//
//     records_boards BOARDRUN FOLDER
//
// Prints each board's KTAP results; exits 0 when every run ended as that board should (the
// healthy one 0, the others 1) and wrote its record, else 1 with what went wrong.

#include "board.hpp"
#include "healthy.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::string read_text(const std::string& path) {
    File f(std::fopen(path.c_str(), "re"), std::fclose);
    std::string text;
    char buffer[65536];
    size_t n = 0;
    while (f && (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        text.append(buffer, n);
    }
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    File f(std::fopen(path.c_str(), "we"), std::fclose);
    return f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() &&
           std::fclose(f.release()) == 0;
}

struct BoardCase {
    const char* dut;
    const char* station;
    std::function<void(sim::Board&)> fault;
    int status;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: records_boards BOARDRUN FOLDER\n");
        return 2;
    }
    const std::string boardrun = argv[1], folder = argv[2];
    const BoardCase boards[] = {
        {"SN-HEALTHY", "line1-a", [](sim::Board&) {}, 0},
        {"SN-FLAT", "line1-a",
         [](sim::Board& b) { b.attribute("/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt", "3100\n"); },
         1},
        {"SN-DARK", "line1-b",
         [](sim::Board& b) {
             b.break_node("/sys/class/backlight/pcf50633-bl/actual_brightness", sim::Fault::missing);
         },
         1},
    };
    int failed = 0;
    for (const BoardCase& c : boards) {
        sim::Board board;
        sim::make_healthy(board);
        c.fault(board);
        sim::RunOptions options;
        options.time_limit = 150;
        const sim::Result r = board.run(
            boardrun, {boardrun, "--boardtest", sim::boardtest_binary(), "-j", "4", "--dut", c.dut,
                       "--station", c.station, "--json", "record.json"},
            options);
        std::printf("%s (status %d):\n%s", c.dut, r.status, r.out.c_str());
        const std::string text = read_text(board.work_dir() + "/record.json");
        if (!r.fixture_error.empty() || r.timed_out || r.status != c.status || text.empty()) {
            std::printf("FAIL %s: status %d (wanted %d)%s%s; fixture: %s; standard error: %s\n",
                        c.dut, r.status, c.status, r.timed_out ? ", timed out" : "",
                        text.empty() ? ", no record" : "", r.fixture_error.c_str(),
                        r.err.c_str());
            ++failed;
            continue;
        }
        if (!write_text(folder + "/" + c.dut + ".json", text)) {
            std::printf("FAIL %s: cannot write its record into %s\n", c.dut, folder.c_str());
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
