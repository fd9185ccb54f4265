// boardrun's peak memory on the emulated board (a real ARM kernel, running the build vm/prepare
// put on it: the static build when build-board/ holds it) while a stand-in boardtest floods it,
// as run.benchmark does on this machine, but smaller where the emulated core is slow: 5 MB in
// short lines and 5 MB without a newline (20 MB took minutes on the emulated core). The board's
// shell samples boardrun's VmHWM every 20 ms.
// Prints the figures; fails only when a run goes wrong, never on them.

#include "session.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// boardrun's peak resident memory in kB while the stand-in runs `body` for GRAPHICS (`limit`
// seconds).
long peak_kb(vm::Session& board, const std::string& body, int limit) {
    const std::string command =
        "printf '#!/bin/sh\\n%s\\n' " + vm::quoted(body) +
        " >/tmp/stand-in && chmod +x /tmp/stand-in && "
        "echo 'GRAPHICS timeout=" + std::to_string(limit) + "' >/tmp/line.plan && "
        "{ boardrun --boardtest /tmp/stand-in --plan /tmp/line.plan >/dev/null 2>&1 & "
        "pid=$!; peak=0; while kill -0 $pid 2>/dev/null; do "
        "v=$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status 2>/dev/null); "
        "[ -n \"$v\" ] && [ \"$v\" -gt \"$peak\" ] && peak=$v; usleep 20000; done; "
        "wait $pid; echo \"$? $peak\"; }";
    vm::RunOptions options;
    options.time_limit = 400;
    const vm::Result result = board.run(command, options);
    int status = -1;
    long peak = 0;
    if (result.status != 0 || std::sscanf(result.out.c_str(), "%d %ld", &status, &peak) != 2 ||
        status != 1 || peak <= 0) {
        std::fprintf(stderr, "boardrun (%s): status %d\n%s%s", body.c_str(), result.status,
                     result.out.c_str(), result.err.c_str());
        std::exit(1);
    }
    return peak;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        vm::Session board;
        const std::string build =
            board.run("ls /lib/ld-linux.so.3 >/dev/null 2>&1 && echo armel || echo static").out;
        std::printf("boardrun on the emulated board (%s build):\n",
                    build.substr(0, build.find('\n')).c_str());
        std::printf("  peak memory, 5 MB in short lines: %.1f MB (goal <= 8 MB)\n",
                    peak_kb(board, "yes | head -c 5000000", 300) / 1024.0);
        std::printf("  peak memory, 5 MB without a newline: %.1f MB (goal <= 8 MB)\n",
                    peak_kb(board, "head -c 5000000 /dev/zero | tr '\\0' x", 300) / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vm benchmark: %s\n", e.what());
        return 1;
    }
    return 0;
}
