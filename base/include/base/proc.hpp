// What /proc tells of a process, read without allocating: the supervisor's guardian and a child
// before its exec call it, and so may anything else. Also the few text steps that reading needs,
// for callers in the same position.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace base {

// A process as /proc/PID/stat tells it.
struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    bool zombie = false; // ended, not yet reaped (or being reaped)
    uint64_t start = 0;  // clock ticks from the boot: with the id, the process's identity
};

// False when there is no process `pid`.
bool read_process(pid_t pid, Process& process);

// When a live process started (its `start`), or 0 when there is no such process or it has
// ended: with its id, it names one process whatever ids are used again later.
uint64_t start_of_live(pid_t pid);

// Appends the decimal digits of `value` at `to`; returns the end.
char* put_number(char* to, uint64_t value);
// Appends `text` (without its NUL) at `to`; returns the end.
char* put_text(char* to, const char* text);
// Reads a decimal number (with an optional minus) at `text`; `text` moves past it.
int64_t take_number(const char*& text);

} // namespace base
