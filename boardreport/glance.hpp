// What a line's records show at a glance: the failure modes (reasons with their readings taken
// out), each measurement's distribution against its limits, and the first-pass yield by hour and
// by day. Computed by the database (aggregates), so that what boardreport holds grows with what
// the report shows, not with the records kept.
#pragma once

#include "record.hpp"
#include "store.hpp"
#include "sums.hpp"

#include <string>
#include <vector>

namespace report {

struct FailureMode {
    std::string test, mode;
    size_t count = 0; // failed tests (one per record)
};

// A histogram's bin: readings from `from` up to (not including) `to`.
struct Bin {
    double from = 0, to = 0;
    size_t met = 0, missed = 0;
};

// Each board's reading of one measurement of one test, with one set of limits, in its first
// record.
struct Distribution {
    std::string test, name, unit;
    Limits limits;
    size_t boards = 0;
    double lowest = 0, highest = 0;
    bool whole = true; // every reading a whole number
    std::vector<Bin> bins;
};

struct Glance {
    std::vector<FailureMode> modes; // most frequent first, ties by test and mode
    std::vector<Distribution> distributions;
    std::vector<TrendPoint> by_hour, by_day; // oldest first, the latest ones only
    bool earlier_hours = false, earlier_days = false; // some were left out
};

// The most of each the overview shows.
constexpr size_t trend_hours = 48, trend_days = 60, most_distributions = 12, histogram_bins = 20;

// A failed test's reason with its reading taken out: the reading (the value of `missed`, the
// first measurement that missed its limits) is replaced by the limit it missed, so that readings
// on one side of the limits make one mode: "battery 3100 mV outside 3300..4250 mV" becomes
// "battery <3300 mV outside 3300..4250 mV". Without such a measurement, a number beside a range
// "A..B" in the reason is taken as the reading. Other numbers stay.
std::string failure_mode(const std::string& reason, const Measurement* missed);

Glance load_glance(Database& db, const Filter& filter);

} // namespace report
