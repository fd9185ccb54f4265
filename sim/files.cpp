/*
 * Thin wrappers over POSIX calls and std::filesystem in which failed writes and links throw
 * through the shared error helper, while reading and removing report no failure.
 */
#include "files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace sim {

// Reads errno at the time of the call, so nothing that may change it should run first.
void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_dirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

void make_parent_dirs(const std::string& path) {
    make_dirs(std::filesystem::path(path).parent_path());
}

void write_file(const std::string& path, std::string_view text) {
    // The mode applies only to a file created here, less the umask; an existing one keeps its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("create " + path);
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        fail("write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    // A 5000-byte regular file typically arrives as 4096, then 904, then 0, which ends the loop;
    // an error ends it too, keeping what came before.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

void remove_tree(const std::string& path) {
    // Taking an error code selects the overload that doesn't throw on filesystem errors.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void replace_link(const std::string& target, const std::string& link) {
    ::unlink(link.c_str());
    // Fails with EEXIST if the unlink left something there, such as a directory.
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        fail("symlink " + link);
    }
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

} // namespace sim
