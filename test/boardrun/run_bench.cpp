// boardrun's benchmark: the default automatic plan on the healthy simulated board, once with
// -j 1 and once with -j 4. Prints the parallel plan's wall time over its longest test's, and
// the runner's own time per test (the serial plan's wall time less its tests' durations and
// less the wall time of an empty plan, which is boardrun's start and end).
// Then boardrun's peak memory while a test prints 100 MB in short lines, 100 MB without a
// newline, an endless flood cut by a 3 s limit, a byte at a time for 20 s, and while a plan of
// 300 tests that each print 300 kB writes its record (which boardreport must keep); a stand-in
// for boardtest prints them.
// It fails only when a run goes wrong, never on the figures.

#include "board.hpp"
#include "healthy.hpp"
#include "supervisor.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Figures {
    double wall = 0;
    double longest = 0;
    double sum = 0;
    size_t tests = 0;
};

// Runs boardrun on a healthy board with `jobs` jobs, or with an empty plan when `jobs` is null,
// and reads its report.
Figures run_plan(const char* jobs) {
    sim::Board board;
    sim::make_healthy(board);
    sim::RunOptions options;
    options.time_limit = 240;
    board.work_file("empty.plan", "# nothing\n");
    std::vector<std::string> argv = {BOARDRUN_BINARY, "--boardtest", sim::boardtest_binary(),
                                     "--json", "report.json"};
    if (jobs) {
        argv.insert(argv.end(), {"-j", jobs});
    } else {
        argv.insert(argv.end(), {"--plan", "empty.plan"});
    }
    const sim::Result result = board.run(BOARDRUN_BINARY, argv, options);
    if (result.timed_out || result.status != 0) {
        std::fprintf(stderr, "boardrun -j %s: status %d%s\n%s%s", jobs ? jobs : "(empty plan)",
                     result.status, result.timed_out ? " (stopped at the time limit)" : "",
                     result.out.c_str(), result.err.c_str());
        std::exit(1);
    }
    std::string text;
    if (FILE* file = std::fopen((board.work_dir() + "/report.json").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    const nlohmann::json report = nlohmann::json::parse(text);
    Figures f;
    f.wall = result.seconds;
    for (const auto& test : report["tests"]) {
        const double d = test["duration"].get<double>();
        f.longest = std::max(f.longest, d);
        f.sum += d;
        ++f.tests;
    }
    return f;
}

// The high-water mark of a process's resident memory, in kB (0 once it is gone).
long peak_kb(int pid) {
    long kb = 0;
    if (FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            std::sscanf(line, "VmHWM: %ld kB", &kb);
        }
        std::fclose(status);
    }
    return kb;
}

// boardrun's peak memory in MB while a stand-in boardtest runs `body` (shell) for GRAPHICS.
// `record_mb`, when given, gets the record's size, and boardreport must keep the record.
double boardrun_peak_mb(const std::string& body, const std::string& plan,
                        double* record_mb = nullptr) {
    sim::Board board;
    board.work_file("stand-in", std::string("#!/bin/sh\n") + body + "\n");
    board.work_file("line.plan", plan);
    const std::string stand_in = board.work_dir() + "/stand-in";
    ::chmod(stand_in.c_str(), 0755);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    supervisor::Command command;
    command.argv = {BOARDRUN_BINARY, "--boardtest", stand_in,     "--plan",
                    "line.plan",     "--json",      "report.json"};
    command.directory = board.work_dir();
    command.out = null;
    command.time_limit = 240;
    supervisor::Child child(command);
    ::close(null);
    long peak = 0;
    while (!child.done()) {
        std::vector<pollfd> fds;
        child.fds(fds);
        ::poll(fds.data(), fds.size(), 20);
        if (!child.exited()) {
            peak = std::max(peak, peak_kb(child.pid()));
        }
        child.service();
    }
    if (child.status() != 1 || child.timed_out()) {
        std::fprintf(stderr, "boardrun (%s): status %d\n%s", body.c_str(), child.status(),
                     child.err().text().c_str());
        std::exit(1);
    }
#ifdef BOARDREPORT_BINARY
    if (record_mb) {
        struct stat st {};
        ::stat((board.work_dir() + "/report.json").c_str(), &st);
        *record_mb = static_cast<double>(st.st_size) / 1e6;
        supervisor::Command add;
        add.argv = {BOARDREPORT_BINARY, "add", "--db", "records.db", "report.json"};
        add.directory = board.work_dir();
        add.time_limit = 240;
        supervisor::Child adder(add);
        while (!adder.done()) {
            std::vector<pollfd> fds;
            adder.fds(fds);
            ::poll(fds.data(), fds.size(), supervisor::poll_timeout(adder.next_wakeup()));
            adder.service();
        }
        if (adder.status() != 0 || adder.out().text() != "1 added, 0 already kept\n") {
            std::fprintf(stderr, "boardreport refused the record (status %d): %s%s",
                         adder.status(), adder.out().text().c_str(),
                         adder.err().text().c_str());
            std::exit(1);
        }
    }
#endif
    return static_cast<double>(peak) / 1024;
}

} // namespace

int main() {
    ::setenv("TMPDIR", RUN_TMPDIR, 1);
    // Starting and ending boardrun on the board, with nothing to run: not a cost per test.
    const Figures empty = run_plan(nullptr);
    const Figures serial = run_plan("1");
    const Figures parallel = run_plan("4");
    std::printf("boardrun benchmark: default automatic plan (%zu tests) on the healthy board\n",
                serial.tests);
    std::printf("  -j 1: wall %.3f s, tests %.3f s in all\n", serial.wall, serial.sum);
    std::printf("  -j 4: wall %.3f s, longest test %.3f s\n", parallel.wall, parallel.longest);
    std::printf("  parallel wall / longest test: %.3f (goal <= 1.15)\n",
                parallel.wall / parallel.longest);
    std::printf("  empty plan: wall %.3f s (boardrun's start and end)\n", empty.wall);
    std::printf("  runner overhead per test: %.2f ms (goal <= 5 ms)\n",
                (serial.wall - empty.wall - serial.sum) / static_cast<double>(serial.tests) * 1000);
    // Each fails GRAPHICS (no banners, or its time limit): boardrun's status is 1.
    std::printf("  peak memory, 100 MB in short lines: %.1f MB (goal <= 8 MB)\n",
                boardrun_peak_mb("yes | head -c 100000000", "GRAPHICS timeout=200\n"));
    std::printf(
        "  peak memory, 100 MB without a newline: %.1f MB (goal <= 8 MB)\n",
        boardrun_peak_mb("head -c 100000000 /dev/zero | tr '\\0' x", "GRAPHICS timeout=200\n"));
    std::printf("  peak memory, endless flood cut at 3 s: %.1f MB (goal <= 8 MB)\n",
                boardrun_peak_mb("yes", "GRAPHICS timeout=3\n"));
    // A byte every 1.1 ms: each read of boardrun finds one byte, never a burst.
    std::printf("  peak memory, a byte every 1.1 ms for 20 s: %.1f MB (goal <= 8 MB)\n",
                boardrun_peak_mb("perl -e '$| = 1; $end = time + 20; "
                                 "while (time < $end) { print \"x\"; "
                                 "select(undef, undef, undef, 0.0011) }'",
                                 "GRAPHICS timeout=60\n"));
    std::string noisy_plan;
    for (int i = 0; i < 300; ++i) {
        noisy_plan += "GRAPHICS\n";
    }
    double record_mb = 0;
    const double noisy_mb = boardrun_peak_mb(
        "yes \"[$1] noise of a test that talks a lot\" | head -c 300000", noisy_plan, &record_mb);
    std::printf("  peak memory, 300 tests of 300 kB each with --json: %.1f MB (goal <= 8 MB); "
                "record %.1f MB, kept by boardreport\n",
                noisy_mb, record_mb);
    return 0;
}
