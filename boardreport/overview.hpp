// The figures of a line's records: yields, retests, failure reasons, by station and by day.
#pragma once

#include "glance.hpp"
#include "store.hpp"

#include <string>
#include <utility>
#include <vector>

namespace report {

// Boards counted, and those that passed at their first and at their last try.
struct Yield {
    size_t boards = 0, first_pass = 0, final_pass = 0;
};

struct Group {
    std::string name;
    size_t records = 0;
    Yield yield;
};

struct Reason {
    std::string test, reason;
    size_t count = 0;
};

// One record of a board, as its history shows it.
struct Attempt {
    std::string station, start;
    std::vector<std::pair<std::string, std::string>> failures; // test, reason
};

struct FailedBoard {
    std::string board;
    std::vector<Attempt> history; // oldest first; the last one failed
};

struct Overview {
    size_t records = 0;
    Yield overall;
    size_t retests = 0;         // records beyond each board's first
    size_t boards_retested = 0; // boards with more than one record
    size_t attempts_again = 0;  // tests boardrun itself ran again within a record
    std::vector<Group> tests;   // by test, in the plans' order
    std::vector<Reason> reasons; // most frequent first
    std::vector<Group> stations, days;
    std::vector<FailedBoard> failed_boards;
    Glance glance;                        // load_glance's figures
    std::vector<std::string> board_pages; // each failed board's page (links), when written
};

// `rows` sorted by board, then start time (as load_rows gives them).
Overview make_overview(const std::vector<RecordRow>& rows);

// "97.5%" (one decimal) of part/whole, "-" of nothing.
std::string percent(size_t part, size_t whole);

} // namespace report
