// The test names are written once, in the dispatcher's table; the list of links that
// cmake --install makes beside the tool must name exactly the same tests.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The names of the dispatcher's table rows, as written in its source.
std::set<std::string> dispatcher_names() {
    std::ifstream file(DISPATCHER_SOURCE);
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    const std::regex row(R"re(TestRow\{\s*"([^"]*)")re");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), row);
         it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

std::set<std::string> installed_links() {
    std::istringstream list(INSTALLED_LINKS);
    std::set<std::string> names;
    for (std::string name; list >> name;) {
        names.insert(name);
    }
    return names;
}

TEST(Names, EveryTestOfTheDispatcherGetsALinkAndNoOtherDoes) {
    const std::set<std::string> table = dispatcher_names();
    ASSERT_FALSE(table.empty()) << "no table rows found in " << DISPATCHER_SOURCE;
    EXPECT_EQ(installed_links(), table);
}

} // namespace
