// Choosing the test by name, the banners, and the dispatcher's own modem and banner-only tests.

#include "e2e.hpp"
#include "sim/healthy.hpp"

#include <string>
#include <vector>

namespace {

// Error output and status have no field here because the test expects none and 0 for every name,
// known or not.
struct NameCase : Case {
    std::vector<std::string> args; // after the program's path
    std::string out;
};

class ByArgument : public ::testing::TestWithParam<NameCase> {};

// The board stays bare: the tests named here print their banners and need no device. A name that
// matches nothing is not reported, it just leaves the output empty.
TEST_P(ByArgument, RunsTheNamedTestOrNothing) {
    sim::Board board;
    expect_result(board.run_tool(GetParam().args), {GetParam().out, "", 0});
}

// Names are compared whole and with their case, so neither "AUDIOX" nor "AUDI" runs AUDIO. Only
// the first argument chooses: "SENSOR", "LED", "x" gives SENSOR's banners and nothing from LED.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ByArgument,
    ::testing::Values(NameCase{{"audio"}, {"AUDIO"}, banners("AUDIO")},
                      NameCase{{"norflash"}, {"NORFLASH"}, banners("NORFLASH")},
                      NameCase{{"sensor"}, {"SENSOR"}, banners("SENSOR")},
                      NameCase{{"sdcard"}, {"SDCARD"}, banners("SDCARD")},
                      NameCase{{"wireless"}, {"WIRELESS"}, banners("WIRELESS")},
                      NameCase{
                          {"further_arguments_ignored"}, {"SENSOR", "LED", "x"}, banners("SENSOR")},
                      NameCase{{"lower_case"}, {"led"}, ""}, NameCase{{"unknown"}, {"FOO"}, ""},
                      NameCase{{"empty"}, {""}, ""},
                      NameCase{{"longer_than_a_name"}, {"AUDIOX"}, ""},
                      NameCase{{"prefix_of_a_name"}, {"AUDI"}, ""}),
    CaseName());

// Without arguments the name is the text after the first '/' of the invocation name.
struct InvocationCase : Case {
    // Passed as argv[0] in place of the link's real path, so it need not name an existing file.
    std::string argv0;
    std::string out;
};

class ByInvocationName : public ::testing::TestWithParam<InvocationCase> {};

// Each case starts the same AUDIO link and varies only argv[0]. A differing result therefore comes
// from that string, not from the file that was started.
TEST_P(ByInvocationName, TakesTheTextAfterTheFirstSlash) {
    sim::Board board;
    const std::string link = board.link_tool("AUDIO");
    expect_result(board.run(link, {GetParam().argv0}), {GetParam().out, "", 0});
}

// "bin/AUDIO" leaves "AUDIO" and matches, but "a/b/AUDIO" leaves "b/AUDIO" and "/usr/bin/AUDIO"
// leaves "usr/bin/AUDIO", which name no test. A name without a slash is taken whole. The long
// names are the 5 letters of AUDIO plus padding: 5 + 58 = 63, the last length below the buffer's
// limit, and 5 + 59 = 64, the first to reach it.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ByInvocationName,
    ::testing::Values(
        InvocationCase{{"link_in_working_directory"}, "./AUDIO", banners("AUDIO")},
        InvocationCase{{"found_on_search_path"}, "AUDIO", banners("AUDIO")},
        InvocationCase{{"relative_directory"}, "bin/AUDIO", banners("AUDIO")},
        InvocationCase{{"full_path"}, "/usr/bin/AUDIO", ""},
        InvocationCase{{"two_directories"}, "a/b/AUDIO", ""},
        InvocationCase{{"ends_in_slash"}, "./", ""},
        InvocationCase{{"name_of_63_characters"}, "./AUDIO" + std::string(58, 'x'), ""},
        // 64 characters and more fill the name's buffer: nothing can match, nothing is read
        // beyond it.
        InvocationCase{{"name_of_64_characters"}, "./AUDIO" + std::string(59, 'x'), ""},
        InvocationCase{{"name_of_300_characters"}, "./AUDIO" + std::string(295, 'x'), ""}),
    CaseName());

// LED drives a device and prints its brightness, so unlike the banner-only tests it needs the
// healthy board.
TEST(Dispatcher, LinkNamedAfterATestRunsIt) {
    sim::Board board;
    sim::make_healthy(board);
    const std::string link = board.link_tool("LED");
    expect_result(
        board.run(link, {"./LED"}),
        {banners("LED", "[led-aux-bar] turn on \n[led-aux-bar] brightness : 0\n\n"), "", 0});
    // The same link by its full path names no test.
    expect_result(board.run(link, {link}), {"", "", 0});
}

// The output holds SDCARD's banners alone, so the argument replaces the LED of the invocation name
// and does not run in addition to it.
TEST(Dispatcher, ArgumentWinsOverTheInvocationName) {
    sim::Board board;
    const std::string link = board.link_tool("LED");
    expect_result(board.run(link, {"./LED", "SDCARD"}), {banners("SDCARD"), "", 0});
}

// With no argv[0] there is no name to take, even though the link itself is called AUDIO. The tool
// must cope with that and end normally.
TEST(Dispatcher, EmptyArgumentVectorRunsNothing) {
    sim::Board board;
    const std::string link = board.link_tool("AUDIO");
    expect_result(board.run(link, {}), {"", "", 0});
}

// GSM and DIAL hand a prepared file to the modem utility through the shell.
struct ModemCase : Case {
    const char* test;
    // Whether phonectl can be found by the shell.
    bool with_utility;
    // Whether the working directory holds the input files.
    bool with_input;
    Expected expected;
};

class ModemTests : public ::testing::TestWithParam<ModemCase> {};

// The order of the output matters here. Standard output to a pipe is normally buffered in full, so
// the start text has to be flushed before the shell command runs, or the utility's lines would
// come ahead of it.
TEST_P(ModemTests, UtilityOutputStandsBetweenTheBanners) {
    const ModemCase& c = GetParam();
    sim::Board board;
    if (c.with_utility) {
        board.add_tool("phonectl");
    }
    // Both files are laid out whichever test runs, so each test has to pick its own: printCGMR for
    // GSM, dialout for DIAL.
    if (c.with_input) {
        board.work_file("printCGMR", "AT+CGMR\r\n");
        board.work_file("dialout", "dial 112\nhangup\n");
    }
    // Standard output is a pipe here, as under a factory script.
    expect_result(board.run_tool({c.test}), c.expected);
}

// These two stand in for banners() because GSM prints a further line after its start banner, and
// DIAL's banners carry the tag [GSM] with the words "dial test".
const std::string gsm_start = "[GSM] start test\n print GSM firmware version: \n";
const std::string dial_start = "[GSM] start dial test\n";

// A failing shell command does not fail the test: the end banner still follows and the status
// stays 0, with the shell's message on error output as the only trace. When the input file is
// missing, the shell gives up at the redirection and never starts phonectl, so nothing stands
// between the start text and the end banner.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ModemTests,
    ::testing::Values(
        ModemCase{
            {"gsm"},
            "GSM",
            true,
            true,
            {gsm_start + "+CGMR: SIM-GSM 1.2.0 (simulated modem)\nOK\n[GSM] end test\n", "", 0}},
        ModemCase{
            {"gsm_without_input_file"},
            "GSM",
            true,
            false,
            {gsm_start + "[GSM] end test\n", "sh: 1: cannot open printCGMR: No such file\n", 0}},
        ModemCase{{"gsm_without_utility"},
                  "GSM",
                  false,
                  true,
                  {gsm_start + "[GSM] end test\n", "sh: 1: phonectl: not found\n", 0}},
        ModemCase{
            {"dial"},
            "DIAL",
            true,
            true,
            {dial_start + "dialing 112\ncall connected\ncall ended\n[GSM] end dial test\n", "", 0}},
        ModemCase{{"dial_without_input_file"},
                  "DIAL",
                  true,
                  false,
                  {dial_start + "[GSM] end dial test\n",
                   "sh: 1: cannot open dialout: No such file\n", 0}}),
    CaseName());

} // namespace
