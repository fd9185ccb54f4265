// The record as boardreport reads it: the record library's model and reader
// (<record/json.hpp>), under boardreport's names.
#pragma once

#include <record/json.hpp>

namespace report {

constexpr int newest_record_version = record::newest_version;

using record::Limits;
using record::Line;
using record::Measurement;
using record::most_record_values;
using record::parse_record;
using record::parse_utc;
using record::Record;
using record::TestResult;
using record::utc_text;

} // namespace report
