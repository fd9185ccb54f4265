#include "files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace report {

namespace {

// Closes the descriptor it holds.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Closes now; false (errno set) when the close reports a failed write.
    bool close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string too_large(off_t most) {
    return "larger than " + std::to_string(most >> 20) + " MiB";
}

} // namespace

bool read_input(const std::string& path, off_t most, std::string& text, long long& mtime,
                std::string& error) {
    // O_NONBLOCK: a FIFO nobody writes to opens at once, and is refused below.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
        return false;
    }
    if (st.st_size > most) {
        error = too_large(most);
        return false;
    }
    mtime = st.st_mtime;
    text.clear();
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        // A file that grows while it is read is held to the same bound.
        if (static_cast<off_t>(text.size()) + n > most) {
            error = too_large(most);
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool write_output(const std::string& path, const std::string& text, std::string& error) {
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A device, a FIFO, a socket's place or a link: written through, as it is.
        Descriptor fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd.fd < 0 || !write_all(fd.fd, text) || !fd.close()) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    // Beside the file (a rename stays on its file system), under a name of its own.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    // mkostemp creates the file with O_EXCL: a name planted there (a link) makes it choose again.
    Descriptor fd(::mkostemp(&temp[0], O_CLOEXEC));
    if (fd.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
        // Root keeps the owner too; anybody else makes a file of their own, as sort -o does.
        if (::fchown(fd.fd, st.st_uid, st.st_gid) != 0) {
            mode &= 0777;
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const bool done = ::fchmod(fd.fd, mode) == 0 && write_all(fd.fd, text) && ::fsync(fd.fd) == 0 &&
                      fd.close() && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!done) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace report
