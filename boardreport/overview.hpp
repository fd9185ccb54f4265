// The figures of a line's records: yields, retests, failure reasons, by station and by day,
// computed in the database from the summaries it keeps (or makes for a filter).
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
    std::vector<Attempt> history; // oldest first
    // The tests whose latest verdict where they ran failed, with that reason.
    std::vector<std::pair<std::string, std::string>> failing;
};

// The most failure reasons and failed boards an overview lists (the rest are counted).
constexpr size_t most_reasons = 50;
constexpr size_t most_failed_boards = 1000;

struct Overview {
    size_t records = 0;
    Yield overall;
    size_t retests = 0;         // records beyond each board's first
    size_t boards_retested = 0; // boards with more than one record
    size_t attempts_again = 0;  // tests boardrun itself ran again within a record
    std::vector<Group> tests;   // by test, in the plans' order
    std::vector<Reason> reasons; // most frequent first, the first most_reasons of them
    size_t more_reasons = 0, more_reasons_count = 0; // the reasons beyond, and their failures
    std::vector<Group> stations, days;
    std::vector<FailedBoard> failed_boards; // by board, the first most_failed_boards of them
    Glance glance;                          // load_glance's figures
    std::vector<std::string> board_pages;   // each failed board's page (links), when written
};

// The overview of the records the filter picks.
Overview make_overview(Database& db, const Filter& filter);

// "97.5%" (one decimal) of part/whole, "-" of nothing.
std::string percent(size_t part, size_t whole);

} // namespace report
