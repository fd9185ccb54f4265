/*
 * Collects the record in a temporary file and hands it over in commit(). The constructor settles
 * the way: a regular target gets a temporary in its own folder, to be renamed over it, while a
 * device, a FIFO or no path gets one that is unlinked at once. Text is appended at the
 * descriptor's offset; contents() rewinds and reads to the end, so writing can go on after it. The
 * first write error is kept in error_ and holds back later writes, reads and delivery. commit()
 * comes last, since it closes the descriptor once it succeeds.
 */
#include "record_file.hpp"

#include "options.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace run {

namespace {

// Writes all of `text` to `fd`; 0 or an errno.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // write() may take only part of the text, hence the loop; a return of 0 becomes EIO, so
        // that it cannot spin for ever.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Removes the temporaries of FILE (`prefix` is `.FILE.boardrun-`) in `folder` that a boardrun
// no longer running left: only regular files, only where that process is gone.
void remove_stale(const std::string& folder, const std::string& prefix) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // PID.XXXXXX
        const size_t dot = name.find('.', prefix.size());
        const std::string digits = name.substr(prefix.size(), dot - prefix.size());
        // After the prefix `.r.json.boardrun-`, `4321.Ab12Cd` fits: digits, a dot and six
        // characters, 7 from the dot on. Nine digits at most keep the number within a 32-bit
        // pid_t.
        if (dot == std::string::npos || name.size() != dot + 7 || digits.empty() ||
            digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
        struct stat st {};
        // Signal 0 only asks whether the process exists. ESRCH alone says that it is gone; EPERM
        // means it runs under another user, so its file stays.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH ||
            ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

// The mask can be read only by setting it, so 022 holds for a moment until the second call
// restores the old one.
mode_t umask_now() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

RecordFile::RecordFile(const std::string& path) : path_(path) {
    struct stat st {};
    const bool unnamed = path.empty();
    bool exists = !unnamed && ::lstat(path.c_str(), &st) == 0;
    if (!unnamed && !exists && errno != ENOENT) {
        die("cannot write %s: %s", path.c_str(), std::strerror(errno));
    }
    if (exists && S_ISLNK(st.st_mode)) {
        // A file is replaced beside itself; a device or a FIFO (/dev/stderr, say) is opened
        // through the link at the end.
        char target[PATH_MAX];
        // stat() looks through the link, so from here on st describes the target; a link that
        // points to nothing ends the run.
        if (::stat(path.c_str(), &st) != 0 ||
            (S_ISREG(st.st_mode) && !::realpath(path.c_str(), target))) {
            die("cannot write %s: %s", path.c_str(), std::strerror(errno));
        }
        if (S_ISREG(st.st_mode)) {
            path_ = target;
        }
    }
    if (unnamed ||
        (exists && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)))) {
        // The record waits in a file without a name and is copied through at the end.
        through_ = true;
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/.boardrun.XXXXXX";
        fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd_.ok()) {
            die("cannot write %s: no temporary file in %s: %s", unnamed ? "the record" : path.c_str(),
                name.substr(0, name.rfind('/')).c_str(), std::strerror(errno));
        }
        ::unlink(name.c_str());
        return;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        die("cannot write %s: not a file, a device or a FIFO", path.c_str());
    }
    // `out/r.json` gives the folder `out/` and the prefix `.r.json.boardrun-`. The temporary
    // shares the target's folder because rename() cannot cross file systems.
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string prefix =
        "." + (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".boardrun-";
    remove_stale(folder, prefix);
    temporary_ = folder + prefix + std::to_string(::getpid()) + ".XXXXXX";
    fd_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));
    if (!fd_.ok()) {
        const int error = errno;
        temporary_.clear();
        die("cannot write %s: %s", path.c_str(), std::strerror(error));
    }
    if (exists) {
        // The file keeps its mode, and its owner where we may give it.
        ::fchmod(fd_.get(), st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            // Giving the file away may be refused, which is let pass. A change of owner can clear
            // the set-user-ID and set-group-ID bits, so the mode is set again after it.
            [[maybe_unused]] const int owned = ::fchown(fd_.get(), st.st_uid, st.st_gid);
            ::fchmod(fd_.get(), st.st_mode & 07777);
        }
    } else {
        ::fchmod(fd_.get(), 0666 & ~umask_now());
    }
}

RecordFile::~RecordFile() {
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void RecordFile::write(std::string_view text) {
    if (error_ == 0) {
        error_ = write_all(fd_.get(), text);
    }
}

int RecordFile::contents(std::string& text) {
    if (error_ != 0) {
        return error_;
    }
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        return errno;
    }
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

int RecordFile::commit() {
    int error = error_;
    if (through_) {
        if (error == 0 && ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
            error = errno;
        }
        // Opened without O_CREAT; a FIFO that has no reader holds this call until one comes.
        io::Fd out(error == 0 ? ::open(path_.c_str(), O_WRONLY | O_CLOEXEC) : -1);
        if (error == 0 && !out.ok()) {
            error = errno;
        }
        char buffer[65536];
        for (ssize_t n; error == 0 && (n = ::read(fd_.get(), buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                error = errno == EINTR ? 0 : errno;
                continue;
            }
            error = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n)));
        }
        if (error == 0 && ::close(out.release()) != 0) {
            error = errno;
        }
        fd_.reset();
        return error;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file. Each step runs only if those before it succeeded.
    if (error == 0 && ::fsync(fd_.get()) != 0) {
        error = errno;
    }
    if (error == 0 && ::close(fd_.release()) != 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = errno;
    }
    // Once renamed, the temporary's name is forgotten; after a failure it is kept, and the
    // destructor removes the file.
    if (error == 0) {
        temporary_.clear();
    }
    return error;
}

} // namespace run
