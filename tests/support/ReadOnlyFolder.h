// SPDX-License-Identifier: MIT
#pragma once

// A folder that can be turned read-only for everyone, root included: a small tmpfs mounted in
// a mount namespace of the test process's own, so nothing shows outside the process.
//
//     ReadOnlyFolder folder;
//     if (!folder.ready()) GTEST_SKIP() << folder.why();
//     ... write files under folder.path() ...
//     folder.makeReadOnly();   // from now on every write in it fails with EROFS

#include "support/TempFolder.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vel::test {

class ReadOnlyFolder {
public:
    ReadOnlyFolder() {
        if (!privateMounts()) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        if (::mount("velmora-test", base_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ReadOnlyFolder() {
        if (mounted_)
            ::umount2(base_.path().c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return base_.path(); }
    std::string file(const std::string& name) const { return base_.file(name); }

    // False with errno set when the remount fails.
    bool makeReadOnly() {
        return ::mount(nullptr, base_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       nullptr) == 0;
    }

private:
    // Once per process: its own mount namespace, whose mounts do not reach the machine's.
    static bool privateMounts() {
        static const bool done = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        return done;
    }

    TempFolder base_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace vel::test
