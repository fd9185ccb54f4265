// The report as one HTML file that needs nothing else: the overview of a line's records, or one
// board's records with its charts. No script, no request: styles and pictures are inline.
#pragma once

#include "overview.hpp"
#include "record.hpp"
#include "store.hpp"

#include <string>
#include <vector>

namespace report {

// A picture the panel showed, as PNG bytes.
struct Picture {
    std::string name, png;
};

// What the page says it shows: the filters, as words.
std::string filter_words(const Filter& filter);

std::string overview_html(const Overview& overview, const std::string& filters);
// A board's page, its latest record first; `overview`, when given, is the link back to it.
std::string board_html(const std::string& board, const std::vector<Record>& records,
                       const std::vector<Picture>& pictures, const std::string& filters,
                       const std::string& overview = "");
} // namespace report
