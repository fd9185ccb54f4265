// Table-driven tests: each case carries a label.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// A case of a table-driven test carries a label: it names the test and stands for the case in
// failure reports.
struct Case {
    const char* label;
};
inline std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.label;
}
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return info.param.label;
    }
};
