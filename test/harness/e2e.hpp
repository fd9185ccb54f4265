// Helpers for the end-to-end tests: each case runs the real boardtest on a simulated board and
// compares its exact standard output, standard error and exit status.
#pragma once

#include "expect.hpp"
#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

// The machine an ELF program is built for (its e_machine field); 0 when it cannot be read.
inline uint16_t elf_machine(const std::string& path) {
    unsigned char header[20] = {};
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        if (std::fread(header, 1, sizeof header, file) != sizeof header) {
            header[18] = header[19] = 0;
        }
        std::fclose(file);
    }
    return static_cast<uint16_t>(header[18] | header[19] << 8);
}

// Whether the tool under test is built for this machine, as the suite itself is.
inline bool tool_is_native() {
    static const bool native =
        elf_machine(sim::boardtest_binary()) == elf_machine("/proc/self/exe");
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
