#pragma once

#include <array>
#include <string_view>

struct tsdev;

// The modules the built-in filter chain may use, each made by the touchscreen library's own
// module of that name; the table ends with an entry without a name.
struct ts_builtin_module {
    const char* name;
};
extern const std::array<ts_builtin_module, 6> ts_builtin_modules;

// Loads the library module `name` with the parameter string `params` (none: null) and attaches
// it: the raw layer at the bottom of the chain (the library puts the first module loaded there,
// so the raw layer is loaded first), a filter on top. 0 on success; -1 when the name is not in
// the table or the library refuses the module.
int ts_load_builtin_module(tsdev* ts, const char* name, const char* params, int raw);
