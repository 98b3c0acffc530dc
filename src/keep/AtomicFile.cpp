// SPDX-License-Identifier: MIT
#include "keep/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vel {

// The lock lives in a separate file because the record itself is renamed over on every write. The
// lock file is created with mode 0600 when it is missing.
AtomicFile::Lock::Lock(const std::string& path) {
    const std::string lockPath = path + ".lock";
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A read-only open is tried only after EROFS or EACCES; any other open error goes straight to
    // error_.
    if (fd_ < 0 && (errno == EROFS || errno == EACCES)) {
        // flock needs no write access: a lock file that exists still orders the readers of a
        // read-only folder, and a writer then fails with the reason of its own write.
        const int first = errno;
        fd_ = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        // The first errno is restored so the failure reported is the read-write open's, not the
        // retry's.
        if (fd_ < 0)
            errno = first;
    }
    if (fd_ < 0) {
        error_ = KeepError::of(errno, path + ".lock");
        return;
    }
    // Blocks until the exclusive lock is held and retries when a signal interrupts the wait. On
    // failure the descriptor is closed and set to -1, so the destructor does nothing.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = KeepError::of(errno, path + ".lock");
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

AtomicFile::Lock::~Lock() {
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string AtomicFile::folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// mkdir -p; false with errno set.
bool makeAll(const std::string& folder) {
    // An empty path has no folder to make; ENOENT gives the caller a reason to report.
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st {};
    // An existing path succeeds only if it is a folder. errno is set to ENOTDIR beforehand so that
    // a file standing in the way reports that reason.
    if (stat(folder.c_str(), &st) == 0) {
        errno = ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
    auto slash = folder.rfind('/');
    // Parents are made first, recursively from the top down; a slash at position 0 stops the
    // recursion at the root.
    if (slash != std::string::npos && slash > 0 && !makeAll(folder.substr(0, slash)))
        return false;
    // EEXIST counts as success because another process may create the folder between the stat and
    // the mkdir.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

KeepError AtomicFile::makeFolders(const std::string& folder) {
    if (makeAll(folder))
        return {};
    return KeepError::of(errno, folder);
}

// An oversized file becomes a failure with errno 0 and a message naming the file; a missing file
// is still no failure.
KeepError AtomicFile::readRecord(const std::string& path, long long maxBytes, std::string& text, bool& exists) {
    bool tooLarge = false;
    if (KeepError e = read(path, text, exists, tooLarge, maxBytes))
        return e;
    if (tooLarge)
        return KeepError{0, path + ": the file is too large"};
    return {};
}

KeepError AtomicFile::read(const std::string& path, std::string& text, bool& exists, bool& tooLarge,
                           long long maxBytes) {
    text.clear();
    exists = false;
    tooLarge = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file is not an error: text stays empty and exists stays false.
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return KeepError::of(errno, path);
    }
    exists = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return KeepError::of(e, path);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        // The check runs after each append, so `text` can end up to one 64 KiB buffer past
        // `maxBytes` when tooLarge is set.
        if (static_cast<long long>(text.size()) > maxBytes) {
            tooLarge = true;
            break;
        }
    }
    close(fd);
    return {};
}

bool AtomicFile::writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO; // nothing written and no reason given: errno is stale
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Uses the same dot-prefixed temporary name in the same folder as replace(), so it meets the same
// permissions and the same file system.
KeepError AtomicFile::probeWrite(const std::string& path, const std::string& text) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folderOf(path) + "/." + name + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return KeepError::of(errno, path);
    // errno is cleared first so that a failure which sets no errno is reported as EIO, not as a
    // stale value.
    errno = 0;
    int error = writeAll(fd, text) && fsync(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
    if (close(fd) != 0 && error == 0)
        error = errno;
    // The temporary file is removed whether or not the write worked.
    unlink(temporary.c_str());
    return error != 0 ? KeepError::of(error, path) : KeepError();
}

// The temporary file sits in the target's own folder so the rename stays on one file system.
// mkostemp replaces the six X characters with a unique suffix.
KeepError AtomicFile::replace(const std::string& path, const std::string& text, mode_t mode) {
    const std::string folder = folderOf(path);
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + "/." + name + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return KeepError::of(errno, path);
    // The mode is set before any text is written, so the data never sits under the default mode.
    // Each step runs only if the one before it succeeded.
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    int error = ok ? 0 : errno;
    // A failing close can report a write error the file system deferred, so it counts as a
    // failure.
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    // On any failure the temporary file is removed; the old file at `path` was never touched.
    if (!ok) {
        unlink(temporary.c_str());
        return KeepError::of(error, path);
    }
    // The folder sync is best effort: the rename has already happened, so a failure to open or
    // sync the folder is not reported.
    if (int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

} // namespace vel
