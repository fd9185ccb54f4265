// The file the JSON record goes to (`--json FILE`), written test by test as the plan runs and
// put in place at its end, as `sort -o` puts its output:
//
// - a regular file (or none) is replaced at once: the record is written to a temporary file
//   beside it, created exclusively (a name planted there is never followed), with the old
//   file's mode (a new one's: 0666 less the umask), flushed to the disk and renamed over it. The
//   old file stays whole until then, also when boardrun is killed.
// - a device or a FIFO is written through: the record waits in a temporary file that has no
//   name (it goes with boardrun however boardrun ends) and is copied into it at the end.
// - a symbolic link is followed: what it names is replaced or written through as above.
//
// The temporary beside FILE is named `.FILE.boardrun-PID.XXXXXX`. A boardrun that was killed
// leaves its own behind; the next boardrun that writes FILE removes those whose process is gone.
#pragma once

#include <base/io.hpp>

#include <string>
#include <string_view>
#include <sys/types.h>

namespace run {

class RecordFile {
  public:
    // Makes the temporary; on a fault ends boardrun with its own error (status 2). Without a
    // path the record has no file: it waits in a temporary without a name for contents().
    explicit RecordFile(const std::string& path);
    // Removes the temporary unless the record was put in place.
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends to the record; the first fault is kept for commit().
    void write(std::string_view text);
    // The record is whole: puts it in place. Returns 0 or an errno.
    int commit();
    // The record as written so far (at most the record's bound). Returns 0 or an errno.
    int contents(std::string& text);

  private:
    std::string path_;      // the file (a symbolic link's target)
    std::string temporary_; // the temporary's name beside it; empty when it has none
    bool through_ = false;  // a device or a FIFO, written through
    io::Fd fd_;
    int error_ = 0;
};

} // namespace run
