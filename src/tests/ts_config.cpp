/*
 * Walks a constant table and loads each row into the caller's open tslib handle; touchpanel_config
 * only forwards to that loop and its result.
 */
#include "tests/ts_config.hpp"

#include "tests/ts_load_module.hpp"

#include <array>

namespace {

struct ChainLink {
    const char* module;
    const char* params;
    int raw;
};

constexpr std::array<ChainLink, 5> builtin_chain = {{
    {"input", "grab_events=1", 1},
    {"pthres", "pmin=1", 0},
    {"variance", "delta=30", 0},
    {"dejitter", "delta=100", 0},
    {"linear", nullptr, 0},
}};

} // namespace

int ts_load_builtins(tsdev* ts) {
    for (const ChainLink& link : builtin_chain) {
        if (const int result = ts_load_builtin_module(ts, link.module, link.params, link.raw);
            result != 0) {
            // Rows loaded before this one are not undone here; touchpanel_test ends the process on
            // a nonzero result.
            return result;
        }
    }
    return 0;
}

int touchpanel_config(tsdev* ts) {
    return ts_load_builtins(ts);
}
