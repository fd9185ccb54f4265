// The GPS test's pure parts: the GSV sentence check, the power read-back, the UBX commands.

#include "cases.hpp"
#include "hardware/gps.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
    int result;
    std::string printed;
    std::string line_after; // the line as GPGSV left it, zero bytes shown as '|'
    gsv_record record;
};

Parsed parse(const std::string& sentence) {
    std::vector<char> line(sentence.begin(), sentence.end());
    line.push_back('\0');
    Parsed parsed{};
    std::memset(&parsed.record, 0, sizeof parsed.record);
    testing::internal::CaptureStdout();
    parsed.result = GPGSV(line.data(), &parsed.record);
    std::fflush(stdout);
    parsed.printed = testing::internal::GetCapturedStdout();
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        parsed.line_after.push_back(line[i] == '\0' ? '|' : line[i]);
    }
    return parsed;
}

std::string slot(const char* field, size_t width) {
    return std::string(field, ::strnlen(field, width));
}

struct GsvCase : Case {
    std::string sentence;
    int result;
    std::string printed;
};

class Gpgsv : public ::testing::TestWithParam<GsvCase> {};

TEST_P(Gpgsv, PrintsCompleteSatellitesUntilAStrongOne) {
    const Parsed parsed = parse(GetParam().sentence);
    EXPECT_EQ(parsed.result, GetParam().result);
    EXPECT_EQ(parsed.printed, GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Gps, Gpgsv,
    ::testing::Values(
        GsvCase{{"strong_first_satellite"},
                "$GPGSV,3,1,12,05,04,187,46,08,11,078,29,09,43,270,50,12,03,212,*75\r\n",
                1,
                "PRN= 5, CN: 46\n"},
        GsvCase{{"strong_third_satellite"},
                "$GPGSV,3,1,12,05,04,187,20,08,11,078,29,09,43,270,45,12,03,212,*75\r\n",
                1,
                "PRN= 5, CN: 20\nPRN= 8, CN: 29\nPRN= 9, CN: 45\n"},
        GsvCase{{"best_is_44"},
                "$GPGSV,3,2,12,15,78,214,44,17,25,106,18,18,32,294,39,22,13,324,20*77\r\n",
                0,
                "PRN= 15, CN: 44\nPRN= 17, CN: 18\nPRN= 18, CN: 39\nPRN= 22, CN: 20\n"},
        // A satellite in view but not tracked has no CN: it reads as 0 and is still printed.
        GsvCase{{"empty_cn"},
                "$GPGSV,3,1,12,05,04,187,,08,11,078,29,09,43,270,37,12,03,212,*75\r\n",
                0,
                "PRN= 5, CN: 0\nPRN= 8, CN: 29\nPRN= 9, CN: 37\nPRN= 12, CN: 0\n"},
        GsvCase{{"fewer_than_four"}, "$GPGSV,4,4,13,32,76,331,31*48\r\n", 0, "PRN= 32, CN: 31\n"},
        GsvCase{
            "extra_fields_ignored",
            "$GPGSV,1,1,05,01,02,003,10,02,02,003,11,03,02,003,12,04,02,003,13,99,05,006,50*00\r\n",
            0, "PRN= 1, CN: 10\nPRN= 2, CN: 11\nPRN= 3, CN: 12\nPRN= 4, CN: 13\n"},
        GsvCase{{"no_separators"}, "$GPGSV-without-fields\r\n", 0, ""},
        // Characters before the identifier only lengthen the first field.
        GsvCase{{"identifier_after_other_text"},
                "noise$GPGSV,1,1,01,07,10,100,47*00\r\n",
                1,
                "PRN= 7, CN: 47\n"},
        // Each number comes from its own slot: a full slot does not run on into the next.
        GsvCase{
            {"full_width_slots"}, "$GPGSV,1,1,01,0012,45,100,0044*00\r\n", 0, "PRN= 12, CN: 44\n"},
        GsvCase{{"full_width_strong"},
                "$GPGSV,1,1,01,0012,45,100,0045*00\r\n",
                1,
                "PRN= 12, CN: 45\n"}),
    CaseName());

TEST(Gps, StrongSatelliteLeavesTheRestOfTheLineUncut) {
    const Parsed parsed = parse("$GPGSV,3,1,12,05,04,187,46,08,11,078,29*75\r\n");
    EXPECT_EQ(parsed.line_after, "$GPGSV|3|1|12|05|04|187|46|08,11,078,29*75\r\n");
    EXPECT_EQ(slot(parsed.record.satellite[0].snr, 4), "46");
    EXPECT_EQ(slot(parsed.record.satellite[1].prn, 4), "");
}

TEST(Gps, RecordSlots) {
    // Fewer than four satellites: the checksum falls into the next block's PRN slot.
    Parsed parsed = parse("$GPGSV,4,4,13,32,76,331,31*48\r\n");
    EXPECT_EQ(slot(parsed.record.sentence_id, 8), "$GPGSV");
    EXPECT_EQ(slot(parsed.record.message_count, 4), "4");
    EXPECT_EQ(slot(parsed.record.satellites_in_view, 4), "13");
    EXPECT_EQ(slot(parsed.record.satellite[1].prn, 4), "48\r\n");
    EXPECT_EQ(slot(parsed.record.trailer, 8), "");

    // Four satellites: the checksum with the line end goes to the trailer, cut to 4 characters.
    parsed = parse("$GPGSV,3,2,12,15,78,214,34,17,25,106,18,18,32,294,39,22,13,324,20*77\r\n");
    EXPECT_EQ(slot(parsed.record.trailer, 8), "77\r\n");
    parsed = parse("$GPGSV,3,2,12,15,78,214,34,17,25,106,18,18,32,294,39,22,13,324,20*7777\r\n");
    EXPECT_EQ(slot(parsed.record.trailer, 8), "7777");

    // Without separators the whole line goes to the identifier slot, cut to 8 characters.
    parsed = parse("$GPGSV-without-fields\r\n");
    EXPECT_EQ(std::string(parsed.record.sentence_id, 8), "$GPGSV-w");
    EXPECT_EQ(slot(parsed.record.message_count, 4), "");
}

// Neither real receiver hears a GPS satellite above 44 dB-Hz: every GSV sentence of both
// captures prints each complete satellite and fails.
TEST(Gps, RealCapturesHaveNoStrongSatellite) {
    for (const char* capture : {"ublox-lea-5h", "ublox-neo-m8n"}) {
        std::ifstream file(std::string(NMEA_DIR) + "/" + capture + ".nmea");
        ASSERT_TRUE(file) << capture;
        int sentences = 0;
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("$GPGSV", 0) != 0) {
                continue;
            }
            ++sentences;
            const Parsed parsed = parse(line + "\n");
            EXPECT_EQ(parsed.result, 0) << line;
            // Satellites in this sentence: those of the cycle not yet listed, at most four.
            const int in_view = std::stoi(slot(parsed.record.satellites_in_view, 4));
            const int number = std::stoi(slot(parsed.record.message_number, 4));
            const int expected = std::min(4, in_view - 4 * (number - 1));
            int printed = 0;
            for (size_t at = 0; (at = parsed.printed.find("PRN= ", at)) != std::string::npos;
                 ++at) {
                ++printed;
            }
            EXPECT_EQ(printed, expected) << line;
        }
        EXPECT_GT(sentences, 50) << capture;
    }
}

TEST(Gps, CaptureSentencePrintsEachSatellite) {
    const Parsed parsed =
        parse("$GPGSV,4,1,13,01,53,280,36,03,29,301,24,04,55,223,37,08,38,166,16*7C\r\n");
    EXPECT_EQ(parsed.printed, "PRN= 1, CN: 36\nPRN= 3, CN: 24\nPRN= 4, CN: 37\nPRN= 8, CN: 16\n");
}

TEST(Gps, PowerReadback) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"1, V=3000\n", true},
        {"1=3000\n", true},
        {"1 a=03000\n", true},
        {"1, V=3000\r\n", false}, // a carriage return is no digit
        {"1, V=3000", false},     // the last character is taken for the line end: 300
        {"0, V=3000\n", false},
        {"1, V=2999\n", false},
        {"1, V 3000\n", false}, // no "="
        {"1=\n", false},
        {"1", false},
        {"", false},
        {"1, V=3000\nV=12\n", false},           // the digits run to the last byte read
        {"1, V=299:\n", false},                 // no digit, although ':' is the code of '0' plus 10
        {"1, V=4294970296\n", false},           // 3000 more than 2^32: no wrap-around
        {"1, V=18446744073709554616\n", false}, // nor past 2^64
        {"1, V=+3000\n", false},
        {"1, V= 3000\n", false},
        {"1, V=0000000000000000000003000\n", true}, // leading zeros are only digits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gps_power_readback_ok(c.text), c.ok) << '"' << c.text << '"';
    }
}

TEST(Gps, UbxCommandsCarryTheirChecksums) {
    for (const auto* command : {&ubx_gps_stop, &ubx_gps_start}) {
        uint8_t a = 0;
        uint8_t b = 0;
        for (size_t i = 2; i < 10; ++i) {
            a = static_cast<uint8_t>(a + (*command)[i]);
            b = static_cast<uint8_t>(b + a);
        }
        EXPECT_EQ((*command)[10], a);
        EXPECT_EQ((*command)[11], b);
        // Sync, CFG-RST, four bytes of payload clearing all battery-backed data.
        EXPECT_EQ((std::vector<uint8_t>(command->begin(), command->begin() + 8)),
                  (std::vector<uint8_t>{0xB5, 0x62, 0x06, 0x04, 0x04, 0x00, 0xFF, 0x07}));
    }
    EXPECT_EQ(ubx_gps_stop[8], 0x08);
    EXPECT_EQ(ubx_gps_start[8], 0x09);
}

} // namespace
