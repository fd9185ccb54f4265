// Helpers for the end-to-end tests: each case runs the real boardtest on a simulated board and
// compares its exact standard output, standard error and exit status.
#pragma once

#include "expect.hpp"
#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

// Whether the tool under test is built for this machine, as the suite itself is.
inline bool tool_is_native() {
    static const bool native = sim::elf_kind(sim::boardtest_binary()).machine ==
                               sim::elf_kind("/proc/self/exe").machine;
    return native;
}

// A fixture for the cases that need the tool built for this machine: the simulated board
// answers consoles, the framebuffer and the touchscreen through umockdev's ioctl handlers, and
// follows the graphics test with ptrace, both in this machine's layouts. On another machine's
// build (the ARM binary under qemu-arm) these cases are skipped, with the reason.
template <class Base = ::testing::Test> class NativeTool : public Base {
  protected:
    void SetUp() override {
        if (!tool_is_native()) {
            GTEST_SKIP() << "needs a build of the tool for this machine: umockdev cannot answer "
                            "ioctls across word sizes, and the chip's tracer is this machine's";
        }
    }
};

// One attribute's state in a scenario: a text, or a fault.
struct Node {
    std::optional<std::string> text;
    sim::Fault fault = sim::Fault::missing;
};
inline Node text(std::string t) {
    return {std::move(t)};
}
inline Node broken(sim::Fault f) {
    return {std::nullopt, f};
}
inline void place(sim::Board& board, const char* path, const Node& node) {
    if (node.text) {
        board.attribute(path, *node.text);
    } else {
        board.break_node(path, node.fault);
    }
}
