#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// One GSV sentence in fixed-width text slots. A field that fills its slot has no terminator.
struct gsv_record {
    char sentence_id[8];
    char message_count[4];
    char message_number[4];
    char satellites_in_view[4];
    struct {
        char prn[4];
        char elevation[4];
        char azimuth[4];
        char snr[4];
    } satellite[4];
    char trailer[8];
};

// UBX-CFG-RST: clear all battery-backed navigation data, then a controlled GPS stop or start.
extern const std::array<uint8_t, 12> ubx_gps_stop;
extern const std::array<uint8_t, 12> ubx_gps_start;

// Set to 1 once the signal stage has heard a strong satellite; never cleared.
extern int pass;

// Cuts the GSV sentence `line` into its fields in place and fills `record` (zeroed by the
// caller). Prints "PRN= %d, CN: %d" for each complete satellite up to the first whose CN is
// above 44, and returns 1 at that satellite; 0 when there is none.
int GPGSV(char* line, gsv_record* record);

// Switches the GPS serial line to byte mode (non-zero: reads return what has arrived, or nothing
// after one second) or line mode (zero: reads return one line each), at 9600 baud, echo off.
void gps_serial_setup(int byte_mode);

// Whether the GPS power attribute's read-back says the receiver is powered as it should be:
// first character "1", and the characters after the first "=", up to the closing character, are
// decimal digits that make 3000.
bool gps_power_readback_ok(std::string_view readback);

// Powers the receiver, checks that it talks, cold-starts it and checks the satellite signal.
void gps_test();
