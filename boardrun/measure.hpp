// The record's parts boardrun adds to what its tests print: who and where a run was, and each
// test's measurements (the values its rule read, with their units, the limits they were judged
// against and whether they met them).
#pragma once

#include "report.hpp"

#include <record/record.hpp>

#include <optional>
#include <string>
#include <vector>

namespace run {

using record::Measurement;

// The measurements of one test's last attempt.
std::vector<Measurement> measurements(const Record& record);

// The run as a whole.
struct RunInfo {
    std::string id;      // a random UUID
    std::string dut;     // empty: none given
    std::string station; // the host name unless given
    std::string start, end; // UTC, ISO 8601
    std::string boardtest_version, boardrun_version;
};

// A version 4 UUID from the kernel's random source; empty if it gave nothing.
std::string random_uuid();
// The wall clock as 2026-12-14T16:03:51Z.
std::string utc_now();

} // namespace run
