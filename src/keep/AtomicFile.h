// SPDX-License-Identifier: MIT
#pragma once

#include "keep/KeepError.h"

#include <sys/types.h>

#include <string>

namespace vel {

// The small files of the keep floor (the saved set and what the keeper added) are read whole
// and replaced whole: a new version goes to a temporary file in the same folder, is synced and
// renamed over the old one, so a reader sees the old file or the new one, never half of one.
// Writers that read, change and write take a Lock first, so none loses another's change.
class AtomicFile {
public:
    // Holds an exclusive flock on "<path>.lock" while it lives (the file itself is replaced by
    // every write, so it cannot carry the lock).
    class Lock {
    public:
        explicit Lock(const std::string& path);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // The failure to open or lock "<path>.lock"; empty while the lock is held.
        const KeepError& error() const { return error_; }

    private:
        int fd_ = -1;
        KeepError error_;
    };

    // The folder of `path` ("." when it names none).
    static std::string folderOf(const std::string& path);
    // mkdir -p, new folders private (0700).
    static KeepError makeFolders(const std::string& folder);

    // The whole file, at most `maxBytes` of it (`tooLarge` then set); a missing file reads as
    // empty with `exists` false.
    static KeepError read(const std::string& path, std::string& text, bool& exists, bool& tooLarge,
                          long long maxBytes);
    // read() for the records beside the saved set: a file longer than `maxBytes` is a failure too.
    static KeepError readRecord(const std::string& path, long long maxBytes, std::string& text, bool& exists);
    // Replaces the file at `path` with `text` (temporary file, fsync, rename, then the folder
    // synced so the rename lasts). On failure the old file is untouched.
    static KeepError replace(const std::string& path, const std::string& text, mode_t mode);
    // Whether a replace() of `path` with `text` could be written, without replacing anything:
    // `text` goes to a temporary file in the folder, is synced and removed. Fails as replace()
    // would in a read-only folder or on a full disk.
    static KeepError probeWrite(const std::string& path, const std::string& text);
    // All of `text` to `fd`, across short writes and EINTR.
    static bool writeAll(int fd, const std::string& text);
};

} // namespace vel
