// boardrun end to end: on a simulated board, boardrun runs the real boardtest for each test of
// its plan; each case compares boardrun's exact standard output (KTAP), standard error and exit
// status, and reads its JSON record back.

#include "run_test.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

using Json = nlohmann::json;

// Looks in the board's work folder, so call it after the run and while the board still exists. A
// file that cannot be opened is recorded as a failure and gives an empty object; text that is not
// JSON makes parse throw.
Json read_json(const sim::Board& board, const std::string& name = "report.json") {
    std::ifstream file(board.work_dir() + "/" + name);
    if (!file) {
        ADD_FAILURE() << "boardrun wrote no " << name;
        return Json::object();
    }
    return Json::parse(file);
}

std::string ktap(const std::string& body, int count) {
    return "KTAP version 1\n1.." + std::to_string(count) + "\n" + body;
}

const std::string battery_ok = diagnostics(banners("BATTERY", "[BATTERY] 3912 mV\n"));

// --- The healthy board ---------------------------------------------------------------------

TEST(Healthy, AutomaticPlanAllOkInPlanOrder) {
    sim::Board board;
    sim::make_healthy(board);
    sim::RunOptions options;
    options.time_limit = 120;
    const sim::Result r = run_boardrun(board, {"-j", "4", "--json", "report.json"}, options);
    EXPECT_FALSE(r.timed_out);
    // With the diagnostics dropped, this compares the version line, the plan line and the order of
    // the results exactly, even with -j 4.
    EXPECT_EQ(results_only(r.out), ktap("ok 1 BACKLIGHT\nok 2 RTC\nok 3 GPS\nok 4 GSM\n"
                                        "ok 5 BLUETOOTH\nok 6 GRAPHICS\nok 7 BATTERY\n",
                                        7));
    // Each test's lines come just before its result.
    EXPECT_NE(r.out.find(diagnostics(banners("BACKLIGHT", "[backlight] brightness : 63\n \n")) +
                         "ok 1 BACKLIGHT\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(battery_ok + "ok 7 BATTERY\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    const Json json = read_json(board);
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["boardtest"], sim::boardtest_binary());
    EXPECT_EQ(json["passed"], 7);
    EXPECT_EQ(json["failed"], 0);
    EXPECT_EQ(json["skipped"], 0);
    // Stops here on a wrong count, because the indices below go up to 6. They are plan positions
    // less one, so 1 is RTC and 6 is BATTERY.
    ASSERT_EQ(json["tests"].size(), 7u);
    for (const Json& test : json["tests"]) {
        SCOPED_TRACE(test["name"].get<std::string>());
        EXPECT_EQ(test["verdict"], "pass");
        EXPECT_EQ(test["reason"], "");
        EXPECT_EQ(test["status"], 0);
        EXPECT_EQ(test["attempts"], 1);
        // Times may repeat but not go back. After the loop this holds the last line's time, which
        // the test's duration must reach.
        double last = 0;
        for (const Json& line : test["lines"]) {
            EXPECT_GE(line["time"].get<double>(), last);
            last = line["time"].get<double>();
            EXPECT_EQ(line["stream"], "stdout");
        }
        EXPECT_GE(test["duration"].get<double>(), last);
    }
    const Json& rtc = json["tests"][1];
    EXPECT_GE(rtc["duration"].get<double>(), 4.0); // its two pauses
    // Comparing the whole object also fails on a value too many. The GPS figure below has only a
    // lower bound, 45 or more.
    EXPECT_EQ(json["tests"][0]["values"], Json({{"brightness", 63}}));
    EXPECT_GT(json["tests"][2]["values"]["best_cn"].get<int>(), 44);
    EXPECT_EQ(json["tests"][4]["values"], Json({{"bt_devices", 1}}));
    const Json& battery = json["tests"][6];
    EXPECT_EQ(battery["values"], Json({{"battery_mv", 3912}}));
    // The start banner, the reading and the end banner; the reading's text is kept without its
    // line end.
    ASSERT_EQ(battery["lines"].size(), 3u);
    EXPECT_EQ(battery["lines"][1]["text"], "[BATTERY] 3912 mV");
}

} // namespace

// TMPDIR is set before any test makes a board, so that testbeds go under RUN_TMPDIR.
int main(int argc, char* argv[]) {
    ::setenv("TMPDIR", RUN_TMPDIR, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
