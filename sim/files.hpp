// Small helpers for the host files the simulated board keeps: every descriptor they open is
// close-on-exec, so none of them reaches the tool.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Throws a runtime error naming `what` and the current errno.
[[noreturn]] void fail(const std::string& what);

void make_dirs(const std::string& path);
void make_parent_dirs(const std::string& path);
// Creates or replaces a file holding `text`.
void write_file(const std::string& path, std::string_view text);
// Everything a file holds; empty when it cannot be read.
std::string read_file(const std::string& path);
void remove_tree(const std::string& path);
// Makes `link` a symbolic link to `target`, in place of whatever link or file stood there.
void replace_link(const std::string& target, const std::string& link);

// An environment variable's value, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);

} // namespace sim
