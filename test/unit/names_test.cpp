// The hardware tests are listed once, in list/hardware-tests.def: the tool's dispatcher includes
// it, the links that cmake --install makes beside the tool are read from it, and the manual
// pages must name exactly its tests.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// The tests of the list, as the tool's dispatcher sees them.
struct Row {
    std::string_view name;
    std::string_view kind;
};
constexpr std::array list_rows{
#define BOARDTEST(name, start, end, run, kind, ...) Row{#name, #kind},
#include "hardware-tests.def"
#undef BOARDTEST
};

std::set<std::string> list_names(std::string_view kind = {}) {
    std::set<std::string> names;
    for (const Row& row : list_rows) {
        if (kind.empty() || row.kind == kind) {
            names.emplace(row.name);
        }
    }
    return names;
}

std::string read(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every word of capitals in the given part of a text that is the name of a test of the list.
std::set<std::string> names_in(const std::string& text) {
    const std::set<std::string> known = list_names();
    const std::regex word("[A-Z][A-Z0-9]+");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
         it != std::sregex_iterator(); ++it) {
        if (known.count(it->str())) {
            names.insert(it->str());
        }
    }
    return names;
}

// The text of a manual page between two section headings.
std::string section(const std::string& page, const std::string& from, const std::string& to) {
    const size_t start = page.find(from);
    const size_t end = page.find(to, start);
    EXPECT_NE(start, std::string::npos) << from;
    EXPECT_NE(end, std::string::npos) << to;
    return start == std::string::npos ? "" : page.substr(start, end - start);
}

TEST(Names, EveryTestOfTheListGetsALinkAndNoOtherDoes) {
    std::istringstream links(INSTALLED_LINKS);
    std::set<std::string> installed;
    for (std::string name; links >> name;) {
        installed.insert(name);
    }
    EXPECT_EQ(installed, list_names());
}

TEST(Names, TheManualPagesNameEveryTestOfTheList) {
    const std::string tool = read(BOARDTEST_MAN_PAGE);
    ASSERT_FALSE(tool.empty()) << "cannot read " << BOARDTEST_MAN_PAGE;
    EXPECT_EQ(names_in(section(tool, ".SH TESTS", ".SH EXIT STATUS")), list_names());
    // boardrun's page names the automatic tests that it runs without names or a plan.
    const std::string runner = read(BOARDRUN_MAN_PAGE);
    ASSERT_FALSE(runner.empty()) << "cannot read " << BOARDRUN_MAN_PAGE;
    EXPECT_EQ(names_in(section(runner, "Without names or a plan", ").")),
              list_names("automatic"));
}

} // namespace
