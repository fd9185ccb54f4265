// boardreport's files: an input read whole within a bound, never waiting on a FIFO or a device,
// and an output written as `sort -o` writes it.
#pragma once

#include <string>
#include <sys/types.h>

namespace report {

// A regular file, whole, of at most `most` bytes: a FIFO, a device or a directory is refused at
// once (it is opened without waiting), and a file larger than `most` before a byte is read.
// `mtime` is its modification time. False with the reason in `error`.
bool read_input(const std::string& path, off_t most, std::string& text, long long& mtime,
                std::string& error);

// Writes `text` to `path`. A device, a FIFO or a symbolic link at the path is written through
// (/dev/stdout, a pipe, a link to the real place), never replaced. Anything else (a regular file,
// or nothing yet) is replaced whole or not at all: through a temporary file beside it, made
// anew (never one a name already points at) with the mode the old file had, flushed to the disk
// and renamed over it. False with the reason in `error` (nothing changed at the path then).
bool write_output(const std::string& path, const std::string& text, std::string& error);

} // namespace report
