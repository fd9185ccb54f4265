// What a test of boardrun's table is made of: its kind, the devices it uses, the settings a plan
// may give it and the rule that judges its lines with its own check; and a test with its
// settings as a plan gives it. The table itself, one row per test, is catalog.hpp's; the checks
// are checks.hpp's.
#pragma once

#include <record/record.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run {

struct PlanEntry;

enum class Kind {
    automatic,       // judged from its lines alone
    operator_acted,  // a person must act (press a key, touch the panel, take the call)
    operator_judged, // a person must look and answer
    placeholder,     // the tool checks nothing: skipped
};

// The devices a test uses, as bits (list/hardware-tests.def lists them); tests that share none
// may run side by side.
enum DeviceBit : int {
#define DEVICE(id, listed, words) device_bit_##id,
#include "hardware-tests.def"
#undef DEVICE
    device_bits
};
enum Device : unsigned {
#define DEVICE(id, listed, words) dev_##id = 1u << device_bit_##id,
#include "hardware-tests.def"
#undef DEVICE
};
constexpr int device_count = device_bits;
constexpr unsigned all_devices = (1u << device_count) - 1;

// A setting a plan may give a test, `name=value`.
struct Setting {
    enum class Kind {
        seconds, // plain decimal, up to six decimals
        count,   // a whole number
        usb_id,  // vvvv:pppp, four hex digits each, as lsusb prints it
    };
    const char* name;
    Kind kind;
    double least, most;    // the range of a number
    const char* fallback;  // the default, as a plan would write it
    const char* unit;      // "s", "mV", or "" for a count
    const char* meaning;   // for --list and the manual page
    const char* not_above; // another setting of the test that this one may not exceed
};

// A value a test's check read from its lines, such as battery_mv.
using Values = std::vector<std::pair<std::string, long>>;

using record::Measurement;

// The most readings of single items (a satellite's, a touch sample's four parts) a run keeps:
// 2048 touch samples, about 1 MB.
constexpr size_t most_items = 8192;

// What a test's own check keeps while the lines pass.
struct CheckState {
    bool seen = false;  // the line it looks for came
    bool flag = false;  // a second such mark
    bool other = false; // a third
    long count = 0;
    long value = 0;
    long best = -1;
    std::string text; // a piece of a line it judges at the end
    // Readings of single items as their lines pass (each satellite's best, each touch sample's
    // parts), at most most_items.
    std::vector<Measurement> items;
};

// A test's own check beyond the rule's lines: what it notes of each standard-output line as it
// passes, and at the end the values it read, its measurements (each with the limits the plan's
// entry gives it, judged) and the failure reason, or "".
struct Check {
    void (*line)(CheckState& state, const PlanEntry& entry, std::string_view text);
    std::string (*end)(const CheckState& state, const PlanEntry& entry, Values& values,
                       std::vector<Measurement>& measured);
};

// A standard-output line that fails the test when it holds `text`, and what it means for the
// reason, or nullptr where the line says it best and is quoted.
struct Failure {
    const char* text;
    const char* meaning;
};

// How the lines of one run are judged; every text is matched anywhere in a line. The lists end
// with a null entry.
struct Rule {
    const char* end_banner;
    const char* const* required; // each must appear (in this order of report)
    const Failure* failures;     // the first such line fails the test
    bool stderr_fails;           // a line on standard error fails the test
    const Check* check;          // or none
};

struct TestInfo {
    const char* name;
    Kind kind;
    unsigned devices;
    double time_limit; // seconds
    // Besides timeout= and retries=, which every test takes. The list ends with a null name.
    const Setting* settings;
    Rule rule;
    const char* instruction; // told the operator before the run
    const char* question;    // asked after it (operator-judged tests)
    // What an attempt cut short (its time limit) leaves behind on the board, or nullptr: such a
    // test is not run again after a timeout, whatever retries= says.
    const char* interrupted_leaves;
};

// A test as a plan gives it: the test, its time limit, its retries and its settings.
struct PlanEntry {
    const TestInfo* test = nullptr;
    double timeout = 0; // seconds
    int retries = 0;    // re-runs after a failure
    // The test's own settings (the table's list), in their order: as the plan gave them or by
    // default, as text and, for numbers, as a number.
    std::vector<std::string> texts;
    std::vector<double> numbers;
    // Why this board cannot run the test (it lacks a device the test uses), or "".
    std::string lacks;

    // The value of the test's setting `name`; one the table does not declare for the test is a
    // fault of the program (std::logic_error), never a quiet 0.
    double number(std::string_view name) const;
    const std::string& text(std::string_view name) const;
    size_t declared(std::string_view name) const;
};

} // namespace run
