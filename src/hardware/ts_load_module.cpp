#include "hardware/ts_load_module.hpp"

#include <cstring>
#include <tslib.h>

const std::array<ts_builtin_module, 6> ts_builtin_modules = {
    {{"input"}, {"pthres"}, {"variance"}, {"dejitter"}, {"linear"}, {nullptr}}};

int ts_load_builtin_module(tsdev* ts, const char* name, const char* params, int raw) {
    (void)raw; // the raw layer is the first module loaded, which the library keeps at the bottom
    for (const ts_builtin_module& module : ts_builtin_modules) {
        if (module.name != nullptr && std::strcmp(module.name, name) == 0) {
            return ts_load_module(ts, name, params) == 0 ? 0 : -1;
        }
    }
    return -1;
}
