// boardtest: runs one hardware test, chosen by the first argument or by the name the program
// was invoked under, between its start and end banners.

#include <base/io.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

// Each test's unit defines its run function (src/hardware/, src/glamo/).
#define BOARDTEST(name, start, end, run, ...) void run();
#include "hardware-tests.def"
#undef BOARDTEST

namespace {

struct TestRow {
    std::string_view name;
    const char* start_banner;
    void (*run)();
    const char* end_banner;
};

// Compared in the list's order; every row is tried, and as the names are distinct at most one
// runs.
constexpr std::array test_table{
#define BOARDTEST(name, start, end, run, ...) TestRow{#name, start, run, end},
#include "hardware-tests.def"
#undef BOARDTEST
};

// The name taken from the invocation name lives here for the whole run.
constexpr size_t invoked_name_size = 64;
char invoked_name[invoked_name_size];

// The text after the first '/' of the invocation name (all of it when there is none), at most
// 64 bytes. A name that fills the buffer has no terminator and can match no test.
std::string_view name_from_invocation(const char* argv0) {
    const char* slash = std::strchr(argv0, '/');
    const char* text = slash ? slash + 1 : argv0;
    const size_t length = ::strnlen(text, invoked_name_size);
    std::memcpy(invoked_name, text, length);
    std::memset(invoked_name + length, 0, invoked_name_size - length);
    return {invoked_name, length};
}

} // namespace

int main(int argc, char* argv[]) {
    io::setup_stdout();

    // Without even an invocation name there is nothing to choose by.
    if (argc < 1 || argv[0] == nullptr) {
        return 0;
    }
    const std::string_view name =
        argc > 1 ? std::string_view(argv[1]) : name_from_invocation(argv[0]);

    for (const TestRow& row : test_table) {
        if (name == row.name) {
            std::printf("%s\n", row.start_banner);
            row.run();
            std::printf("%s\n", row.end_banner);
        }
    }
    return 0;
}
