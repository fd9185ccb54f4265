#include "launcher.hpp"

#include "files.hpp"
#include "static_launcher.hpp"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

constexpr unsigned elf_machine_arm = 40;

// A program's full path, looked up on our own search path unless it names a path already.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::stringstream path(env_or("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(path, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " is not installed");
}

// An ARM build runs under qemu-arm. Its children (the shell and the tools) are native programs:
// LD_PRELOAD names the preload library through $LIB, which each dynamic loader expands to its
// own library directory, so the guest and its children both see the testbed.
std::vector<std::string> arm_launcher(const std::string& root, const std::string& exe,
                                      const std::vector<std::string>& argv) {
    const std::string preload = root + "/preload";
    const std::string arm_root =
        env_or("SIM_ARM_ROOT", std::filesystem::canonical(exe).parent_path() / "armel-root");
    const std::pair<std::string, std::string> libraries[] = {
        {SIM_HOST_MULTIARCH, SIM_HOST_PRELOAD},
        {"arm-linux-gnueabi", arm_root + "/usr/lib/arm-linux-gnueabi/libumockdev-preload.so.0"},
    };
    for (const auto& [dir, library] : libraries) {
        make_dirs(preload + "/lib/" + dir);
        const std::string link = preload + "/lib/" + dir + "/libumockdev-preload.so.0";
        replace_link(library, link);
    }
    std::vector<std::string> launcher = {
        env_or("SIM_QEMU", "qemu-arm"),
        "-L",
        env_or("SIM_ARM_PREFIX", "/usr/arm-linux-gnueabi"),
        "-E",
        "LD_PRELOAD=" + preload + "/$LIB/libumockdev-preload.so.0",
        "-E",
        "LD_LIBRARY_PATH=" + arm_root + "/usr/lib/arm-linux-gnueabi",
        "-0",
        argv.empty() ? exe : argv[0],
        exe,
    };
    if (!argv.empty()) {
        launcher.insert(launcher.end(), argv.begin() + 1, argv.end());
    }
    return launcher;
}

} // namespace

ElfKind elf_kind(const std::string& program) {
    unsigned char header[20] = {};
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open " + program);
    }
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    constexpr unsigned char magic[] = {0x7f, 'E', 'L', 'F'};
    if (n != sizeof header || std::memcmp(header, magic, sizeof magic) != 0) {
        return {};
    }
    return {header[4], static_cast<unsigned>(header[18] | header[19] << 8)};
}

Launch launch(const std::string& root, const std::string& program,
              const std::vector<std::string>& argv) {
    if (elf_kind(program).machine == elf_machine_arm) {
        std::vector<std::string> launcher = is_static_elf(program)
                                                ? static_arm_launcher(root, program, argv)
                                                : arm_launcher(root, program, argv);
        std::string exe = find_program(launcher[0]);
        return {std::move(exe), std::move(launcher), {}};
    }
    return {program, argv, {"LD_PRELOAD=libumockdev-preload.so.0"}};
}

} // namespace sim
