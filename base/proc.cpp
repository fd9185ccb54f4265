/*
 * Reads one stat line of a process into a stack buffer and picks its numbers out by position.
 * read_process() builds the path with the put_ helpers, then walks the line with take_number(),
 * which moves the cursor for it; start_of_live() filters that answer down to processes that have
 * not ended.
 */
#include <base/proc.hpp>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace base {

char* put_number(char* to, uint64_t value) {
    // A 64-bit value has at most 20 digits. They come out lowest first, so 407 is stored as 7, 0,
    // 4 and copied back from the end; the do loop gives 0 its one digit.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) {
        *to++ = digits[--n];
    }
    return to;
}

char* put_text(char* to, const char* text) {
    while (*text) {
        *to++ = *text++;
    }
    return to;
}

int64_t take_number(const char*& text) {
    const bool negative = *text == '-';
    text += negative;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

bool read_process(pid_t pid, Process& process) {
    char path[48];
    *put_text(put_number(put_text(path, "/proc/"), static_cast<uint64_t>(pid)), "/stat") = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    // The name in parentheses may hold anything; the fields after its last ')' are numbers
    // but the state: 3 state, 4 parent, 5 group, 6 session, ..., 22 start time.
    const char* at = std::strrchr(text, ')');
    if (!at || at[1] != ' ' || !at[2]) {
        return false;
    }
    at += 2;
    process.pid = pid;
    process.zombie = *at == 'Z' || *at == 'X';
    // The cursor starts on the state, field 3, so skipping to the next space brings it to field 4
    // on the first round.
    for (int field = 4; field <= 22; ++field) {
        while (*at && *at != ' ') {
            ++at;
        }
        if (!*at) {
            // A line that ends early gives false with `process` already partly filled.
            return false;
        }
        ++at;
        const int64_t value = take_number(at);
        if (field == 4) {
            process.parent = static_cast<pid_t>(value);
        } else if (field == 5) {
            process.group = static_cast<pid_t>(value);
        } else if (field == 6) {
            process.session = static_cast<pid_t>(value);
        } else if (field == 22) {
            process.start = static_cast<uint64_t>(value);
        }
    }
    return true;
}

uint64_t start_of_live(pid_t pid) {
    Process process;
    return read_process(pid, process) && !process.zombie ? process.start : 0;
}

} // namespace base
