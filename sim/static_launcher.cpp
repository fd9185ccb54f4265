#include "static_launcher.hpp"

#include "files.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

namespace {

// Run as root in a private mount namespace made by unshare: the host's own null, zero, random and
// terminal nodes join the testbed's /dev (where it has none of its own), then the testbed's /sys
// and /dev cover the real ones and the rest runs. Nothing of it reaches the host's mounts.
constexpr const char* enter_namespace = R"(root=$1
shift
for node in null zero full random urandom tty; do
    [ -e "$root/dev/$node" ] && continue
    : >"$root/dev/$node" && mount --bind "/dev/$node" "$root/dev/$node" || exit 125
done
if [ ! -e "$root/dev/pts" ]; then
    mkdir "$root/dev/pts" && mount --bind /dev/pts "$root/dev/pts" || exit 125
fi
mount --rbind "$root/sys" /sys && mount --rbind "$root/dev" /dev || exit 125
exec "$@")";

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, void* data, size_t size, off_t offset) {
    return ::pread(fd, data, size, offset) == static_cast<ssize_t>(size);
}

} // namespace

bool is_static_elf(const std::string& program) {
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool found_interpreter = false;
    bool valid = false;
    Elf32_Ehdr header{};
    if (read_at(fd, &header, sizeof header, 0) && header.e_ident[EI_CLASS] == ELFCLASS32 &&
        header.e_phentsize == sizeof(Elf32_Phdr)) {
        valid = true;
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            Elf32_Phdr segment{};
            if (!read_at(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment)) {
                valid = false;
                break;
            }
            found_interpreter = found_interpreter || segment.p_type == PT_INTERP;
        }
    }
    ::close(fd);
    return valid && !found_interpreter;
}

std::vector<std::string> static_arm_launcher(const std::string& root, const std::string& exe,
                                             const std::vector<std::string>& argv) {
    make_dirs(root + "/dev");
    make_dirs(root + "/sys");
    std::vector<std::string> launcher = {
        "unshare", "--mount", "--propagation", "private", "--", "sh", "-c", enter_namespace, "sh",
        root,
        env_or("SIM_QEMU", "qemu-arm"),
        "-cpu",
        env_or("SIM_ARM_CPU", "ti925t"),
        // The tool's children are this machine's programs (the shell, lsusb): they see the
        // testbed through umockdev's preload library, as with every other build.
        "-E",
        "LD_PRELOAD=libumockdev-preload.so.0",
        "-0",
        argv.empty() ? exe : argv[0],
        exe,
    };
    if (!argv.empty()) {
        launcher.insert(launcher.end(), argv.begin() + 1, argv.end());
    }
    return launcher;
}

} // namespace sim
