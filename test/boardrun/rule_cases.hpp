// Every rule's cases: a test's output and exit status with the verdict, reason and values
// boardrun's rule gives them. The unit tests judge each; rule_records writes each one's record
// for the schema's check.
#pragma once

#include "cases.hpp"
#include "report.hpp"
#include "supervisor.hpp"
#include "verdict.hpp"

#include <string>
#include <utility>
#include <vector>

namespace rules {

using run::Stream;
using run::Verdict;

// The lines of both streams, standard output's first.
inline std::vector<run::Line> out_lines(const std::string& text, const std::string& err = "") {
    // A test appends to this one list for both streams, so the position of a line here is the
    // order in which the judge meets it, not the order in which a real process would have written
    // it.
    std::vector<run::Line> lines;
    // The pairs hold copies of both strings, and the list lives for the whole loop, so the bytes
    // stay valid while the cutter works on them.
    for (const auto& [stream, bytes] :
         {std::pair{Stream::out, text}, std::pair{Stream::err, err}}) {
        // Each stream gets a cutter of its own, so an unfinished last line of standard output
        // can't join the first bytes of standard error. In key_no_device the output ends in
        // "[KEY911] " without a newline, and the evtest message must still be a line by itself.
        supervisor::LineCutter cutter(stream, supervisor::unbounded);
        const auto keep = [&lines](const supervisor::Line& l) {
            // Builds a string of its own from the text, because the kept lines are returned and
            // must outlive the cutter, which is gone at the end of each turn of the loop.
            lines.push_back({l.time, l.stream, std::string(l.text)});
        };
        // The whole stream goes in at once with a constant 0, here and in finish, so a case gives
        // the same lines on each run.
        cutter.feed(bytes, 0, keep);
        // Has to come after feed: it hands over what is left behind the last newline. Without it a
        // case whose output breaks off in mid-line would lose that text before the judge sees it.
        cutter.finish(0, keep);
    }
    return lines;
}

// One row of the table below. It is an aggregate with a base, so the inner braces of a row fill
// Case and the other values fill the fields in the order declared here. A new field belongs at the
// end with a default, or the existing rows shift.
struct JudgeCase : Case {
    const char* test;
    // The complete output, banners included. Rows for a test that dies early write the start
    // banner by hand and leave out the end banner.
    std::string out;
    std::string err;
    // The exit status, or a negative number for a test ended by a signal: the "killed" row uses
    // -1, and rule_records turns negative numbers into an absent status.
    int status;
    Verdict verdict;
    // The exact reason, empty for the rows that pass.
    std::string reason;
    // The values are expected from failing rows too, as far as the output gave them: gps_weak
    // fails but still reports 1 satellite and a best CN of 30.
    run::Values values;
    // Null leaves the rule at its defaults. Otherwise the text follows the test's name and a
    // space, so "min=32" on a BACKLIGHT row is parsed as "BACKLIGHT min=32".
    const char* plan = nullptr; // settings, as a plan line's rest
};

// Puts the body between the two banners. The body must bring its own final newline, or the end
// banner runs on from its last line; rows that want just that, such as battery_fail, write their
// banners out instead.
inline std::string b(const std::string& name, const std::string& body) {
    return "[" + name + "] start test\n" + body + "[" + name + "] end test\n";
}

// A complete good run without banners, so that a row can put another line in front of it inside
// them, as gps_no_power_control does. Of its two satellites, 30 and 45, only the second is above
// the 44 dB-Hz the rule asks for, which gives satellites 2 and best_cn 45.
inline const std::string gps_ok = "[GPS] Power on ok ; PMU V=3000\n[GPS] NMEA data receive OK\n"
                           "[GPS] Cold start testing OK\nPRN= 5, CN: 30\nPRN= 7, CN: 45\n"
                           "[GPS] Signal testing OK\n";
// Holds the two things the Bluetooth rule looks for: the module's id in the USB list and one
// device in the scan. One device is enough by default and one short with devices=2, so the same
// text serves a passing row and a failing one.
inline const std::string bt_ok = "Bus 001 Device 002: ID 0a12:0001 Cambridge Silicon Radio BT module\n"
                          "Scanning ...\n\t00:1A:7D:DA:71:13\tSim Headset\n";

// Returns `count` sample lines, numbered from 1, and an empty string for 0. The count comes back
// as the value "samples", so touch_samples(3) before a read error must give samples 3.
inline std::string touch_samples(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        // Only the leading number differs from line to line; time, position and pressure stay the
        // same.
        text += std::to_string(i) + " - 1700000000.010000:    100    200     50\n";
    }
    return text;
}

// The record of one attempt of `entry` whose lines were judged as they passed.
inline run::Record judged_record(const run::PlanEntry& entry, std::vector<run::Line> lines,
                                 int status) {
    run::Record r;
    // Only the address is stored, so the entry must outlive the record. Passing a temporary, or
    // letting the plan's vector grow or go while the record is in use, would leave it dangling.
    r.entry = &entry;
    r.attempts = 1;
    // The lines move into the record before they are judged, so from here on r.lines is the one to
    // read; the parameter has been emptied.
    r.lines = std::move(lines);
    // The status goes to the judge as it is, negative for a signal, while the record's own status
    // and duration are not set here. A caller that writes the record fills them in, as
    // rule_records does.
    run::Judgement j = run::judge(entry, r.lines, status);
    r.verdict = j.verdict;
    // The judgement is a local that is thrown away, so its strings and lists are moved into the
    // record and not copied.
    r.reason = std::move(j.reason);
    r.values = std::move(j.values);
    r.measurements = std::move(j.measurements);
    return r;
}

// Builds the table anew at each call and returns it by value, so a caller may change its copy. The
// rows are independent of each other, and their order carries no meaning beyond the order of what
// is written from them.
inline std::vector<JudgeCase> rule_cases() {
    // Rows often come in pairs that differ in one thing, which shows what the rule turns on: 3100
    // mV fails against the default 3300..4250 and passes with min=3000 max=3200. A reason that
    // quotes a line holds it without its line ending, even where the output has "\r\n". A nonzero
    // status puts "exit status N: " in front of the reason, and -1 gives "ended by a signal".
    return {
        JudgeCase{{"backlight"},
                  "BACKLIGHT",
                  b("BACKLIGHT", "[backlight] brightness : 63\n \n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"brightness", 63}}},
        // A dark backlight fails unless the plan takes any brightness.
        JudgeCase{{"backlight_dark"},
                  "BACKLIGHT",
                  b("BACKLIGHT", "[backlight] brightness : 0\n \n"),
                  "",
                  0,
                  Verdict::fail,
                  "brightness 0 below 1",
                  {{"brightness", 0}}},
        JudgeCase{{"backlight_dark_taken"},
                  "BACKLIGHT",
                  b("BACKLIGHT", "[backlight] brightness : 0\n \n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"brightness", 0}},
                  "min=0"},
        JudgeCase{{"backlight_below_plan"},
                  "BACKLIGHT",
                  b("BACKLIGHT", "[backlight] brightness : 20\n \n"),
                  "",
                  0,
                  Verdict::fail,
                  "brightness 20 below 32",
                  {{"brightness", 20}},
                  "min=32"},
        JudgeCase{{"backlight_read_fails"},
                  "BACKLIGHT",
                  "[BACKLIGHT] start test\nerror\nerror 1\n",
                  "",
                  255,
                  Verdict::fail,
                  "exit status 255: the backlight's brightness could not be read",
                  {}},
        JudgeCase{{"battery"},
                  "BATTERY",
                  b("BATTERY", "[BATTERY] 3912 mV\n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"battery_mv", 3912}}},
        JudgeCase{{"battery_low"},
                  "BATTERY",
                  b("BATTERY", "[BATTERY] 3100 mV\n"),
                  "",
                  0,
                  Verdict::fail,
                  "battery 3100 mV outside 3300..4250 mV",
                  {{"battery_mv", 3100}}},
        JudgeCase{{"battery_plan_range"},
                  "BATTERY",
                  b("BATTERY", "[BATTERY] 3100 mV\n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"battery_mv", 3100}},
                  "min=3000 max=3200"},
        // The failure line runs on into the end banner.
        JudgeCase{{"battery_fail"},
                  "BATTERY",
                  "[BATTERY] start test\n[BATTERY] Fail [BATTERY] end test\n",
                  "",
                  0,
                  Verdict::fail,
                  "the battery's voltage could not be read",
                  {}},
        JudgeCase{{"battery_zero"},
                  "BATTERY",
                  "[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n",
                  "",
                  0,
                  Verdict::fail,
                  "\"[BATTERY] 0 V : Fail[BATTERY] end test\"",
                  {}},
        JudgeCase{{"gps"},
                  "GPS",
                  b("GPS", gps_ok),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"satellites", 2}, {"best_cn", 45}}},
        JudgeCase{{"gps_weak"},
                  "GPS",
                  b("GPS", "[GPS] Power on ok ; PMU V=3000\n[GPS] NMEA data receive OK\n"
                           "[GPS] Cold start testing OK\nPRN= 5, CN: 30\n"),
                  "",
                  0,
                  Verdict::fail,
                  "no satellite above 44 dB-Hz (best CN 30)",
                  {{"satellites", 1}, {"best_cn", 30}}},
        JudgeCase{{"gps_cold_start"},
                  "GPS",
                  b("GPS", "[GPS] Power on ok ; PMU V=3000\n[GPS] NMEA data receive OK\n"
                           "[GPS] Cold start testing failed 02\n"),
                  "",
                  0,
                  Verdict::fail,
                  "\"[GPS] Cold start testing failed 02\"",
                  {{"satellites", 0}}},
        JudgeCase{{"gps_no_power_control"},
                  "GPS",
                  b("GPS", "[GPS] Can't Open GPS sysfs power control\r\n" + gps_ok),
                  "",
                  0,
                  Verdict::fail,
                  "\"[GPS] Can't Open GPS sysfs power control\"",
                  {{"satellites", 2}, {"best_cn", 45}}},
        JudgeCase{{"graphics"},
                  "GRAPHICS",
                  b("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => ok\n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {}},
        JudgeCase{{"graphics_cmdq"},
                  "GRAPHICS",
                  b("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => fail\n"),
                  "",
                  0,
                  Verdict::fail,
                  "\"[GRAPHICS] CMDQ => fail\"",
                  {}},
        JudgeCase{{"graphics_no_mem"},
                  "GRAPHICS",
                  "[GRAPHICS] start test\nerror open mem\n",
                  "",
                  1,
                  Verdict::fail,
                  "exit status 1: \"error open mem\"",
                  {}},
        JudgeCase{{"bluetooth"},
                  "BLUETOOTH",
                  b("BLUETOOTH", bt_ok),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"bt_devices", 1}}},
        JudgeCase{{"bluetooth_no_module"},
                  "BLUETOOTH",
                  b("BLUETOOTH", "Scanning ...\n\t00:1A:7D:DA:71:13\tSim Headset\n"),
                  "",
                  0,
                  Verdict::fail,
                  "lsusb does not list the module 0a12:0001",
                  {{"bt_devices", 1}}},
        JudgeCase{{"bluetooth_nobody_near"},
                  "BLUETOOTH",
                  b("BLUETOOTH", "Bus 001 Device 002: ID 0a12:0001 CSR\nScanning ...\n"),
                  "",
                  0,
                  Verdict::fail,
                  "the scan found 0 devices, 1 wanted",
                  {{"bt_devices", 0}}},
        JudgeCase{{"bluetooth_one_of_two"},
                  "BLUETOOTH",
                  b("BLUETOOTH", bt_ok),
                  "",
                  0,
                  Verdict::fail,
                  "the scan found 1 device, 2 wanted",
                  {{"bt_devices", 1}},
                  "devices=2"},
        JudgeCase{{"bluetooth_error"},
                  "BLUETOOTH",
                  "[BLUETOOTH] start test\n[BLUETOOTH] error\n",
                  "",
                  255,
                  Verdict::fail,
                  "exit status 255: the Bluetooth module's power could not be switched",
                  {{"bt_devices", 0}}},
        JudgeCase{{"key"},
                  "KEYPOWER",
                  b("KEYPOWER", "[KEYPOWER] Waiting For Key Press\n[KEYPOWER] Key Press Down!! \n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {}},
        JudgeCase{{"key_no_device"},
                  "KEY911",
                  "[KEY911] start test\n[KEY911] ",
                  "evtest: No such device or address\n",
                  1,
                  Verdict::fail,
                  "exit status 1: \"evtest: No such device or address\"",
                  {}},
        JudgeCase{{"touch"},
                  "TOUCHPANEL",
                  b("TOUCHPANEL", touch_samples(20)),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {{"samples", 20}}},
        JudgeCase{{"touch_read_fails"},
                  "TOUCHPANEL",
                  "[TOUCHPANEL] start test\n" + touch_samples(3),
                  "ts_read: Input/output error\n",
                  1,
                  Verdict::fail,
                  "exit status 1: \"ts_read: Input/output error\"",
                  {{"samples", 3}}},
        JudgeCase{{"rtc"},
                  "RTC",
                  b("RTC", "[RTC] write : 2026-12-14 08:00:00\n[RTC] read : 2026-12-14 08:00:04\n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {}},
        JudgeCase{{"rtc_missing_node"},
                  "RTC",
                  b("RTC", "[RTC] write : [RTC] read : 2026-12-14 08:00:04\n"),
                  "cat: /sys/class/rtc/rtc0/settime: No such file or directory\n",
                  0,
                  Verdict::fail,
                  "\"cat: /sys/class/rtc/rtc0/settime: No such file or directory\"",
                  {}},
        JudgeCase{{"gsm"},
                  "GSM",
                  b("GSM", " print GSM firmware version: \n+CGMR: 1.2.0\nOK\n"),
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {}},
        JudgeCase{{"gsm_no_phonectl"},
                  "GSM",
                  b("GSM", " print GSM firmware version: \n"),
                  "sh: 1: phonectl: not found\n",
                  0,
                  Verdict::fail,
                  "\"sh: 1: phonectl: not found\"",
                  {}},
        JudgeCase{{"gsm_silent"},
                  "GSM",
                  b("GSM", " print GSM firmware version: \n"),
                  "",
                  0,
                  Verdict::fail,
                  "no answer from the modem",
                  {}},
        JudgeCase{{"dial"},
                  "DIAL",
                  "[GSM] start dial test\ndialing 112\ncall connected\ncall ended\n"
                  "[GSM] end dial test\n",
                  "",
                  0,
                  Verdict::pass,
                  "",
                  {}},
        JudgeCase{{"lcd_console"},
                  "LCD",
                  "[LCD] start test\nfailed to save current console\n[LCD] end test\n",
                  "ioctl VT_OPENQRY: Invalid argument\n",
                  0,
                  Verdict::fail,
                  "\"ioctl VT_OPENQRY: Invalid argument\"",
                  {}},
        JudgeCase{{"led_orange"},
                  "LED",
                  "[LED] start test\n[led-aux-bar] turn on \n[led-aux-bar] brightness : 0\n"
                  "[led-aux-bar] error 1\n",
                  "",
                  255,
                  Verdict::fail,
                  "exit status 255: an LED could not be switched",
                  {}},
        JudgeCase{{"no_end_banner"},
                  "VIBRATOR",
                  "[VIBRATOR] start test\n",
                  "",
                  0,
                  Verdict::fail,
                  "no end banner \"[VIBRATOR] end test\"",
                  {}},
        JudgeCase{{"killed"},
                  "VIBRATOR",
                  "[VIBRATOR] start test\n",
                  "",
                  -1,
                  Verdict::fail,
                  "ended by a signal",
                  {}},
        JudgeCase{{"lcd_missing_colour"},
                  "LCD",
                  b("LCD", "[LCD] show red\n[LCD] show green\n"),
                  "",
                  0,
                  Verdict::fail,
                  "no \"[LCD] show blue\" line",
                  {}}
    };
}

} // namespace rules
