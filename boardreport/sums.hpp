// The sums the overview's glance reads for every board, kept in the database as records are
// added: which record is each board's first, its readings with limits counted by value, and the
// boards first tested in each hour. The same counts for any set of first records (a filter's).
#pragma once

#include "database.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace report {

// One value of one measurement of one test with one set of limits, and the boards whose first
// record read it.
struct ReadingCount {
    std::string test, name, unit;
    long long number = 0; // the test's number in the plan
    std::optional<double> min, max, above, below;
    double value = 0;
    bool met = false;
    long long boards = 0;

    auto key() const {
        return std::make_tuple(test, name, unit, min, max, above, below, value, met);
    }
};

using ReadingKey = decltype(ReadingCount().key());

// The boards first tested in one hour (2026-12-14T08) or day (2026-12-14).
struct TrendPoint {
    std::string when;
    size_t boards = 0, first_pass = 0;
};

// The readings with limits (not a satellite's or a touch sample's) of the records `f` (given
// by `with`, an SQL WITH clause that names each first record's id, start_time and failing),
// counted by value: as many rows as there are different readings.
std::vector<ReadingCount> count_readings(Database& db, const std::string& with,
                                         const std::vector<Value>& params);
// The boards first tested in each hour among the records `f` (given by `with`).
std::vector<TrendPoint> count_hours(Database& db, const std::string& with,
                                    const std::vector<Value>& params);

// The same of every board, as kept.
std::vector<ReadingCount> kept_readings(Database& db);
std::vector<TrendPoint> kept_hours(Database& db);

// Brings the kept sums (tables first_readings and first_hours, and which record is each board's
// first) up to date for the boards in the temporary table `touched`, within the transaction that
// added their records.
void refresh_first_sums(Database& db);

} // namespace report
