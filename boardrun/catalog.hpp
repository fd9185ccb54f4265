// The one table of boardrun's tests: for each of boardtest's tests its kind, the devices it
// uses, its default time limit, what the operator is told and asked, the settings a plan may
// give it, and the rule that judges its lines. Plans, judging, --list and the JSON record read
// everything from here.
#pragma once

#include "rules.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace run {

const char* kind_name(Kind kind);

// The device's name as --list shows it and a board's list of devices (`has=`) names it.
const char* device_name(int bit);
// The device in words, for a reason: "battery gauge".
const char* device_words(int bit);
// The devices of a list of names such as "backlight,leds,gps" (an empty list: none); false for a
// name that is no device's, which goes to `unknown`.
bool parse_devices(std::string_view list, unsigned& devices, std::string& unknown);

// The settings every test takes.
extern const Setting timeout_setting;
extern const Setting retries_setting;

// Every test of boardtest, in its own order.
struct TestList {
    const TestInfo* first;
    const TestInfo* last;
    const TestInfo* begin() const {
        return first;
    }
    const TestInfo* end() const {
        return last;
    }
    size_t size() const {
        return static_cast<size_t>(last - first);
    }
};
extern const TestList tests;

// The test of that exact name, or nullptr.
const TestInfo* find_test(std::string_view name);

// The seconds the operator has to answer, unless a plan says otherwise (answer=).
constexpr double default_answer_seconds = 30;
// The most re-runs after a failure, in a plan and on the command line.
constexpr long max_retries = 100;

} // namespace run
