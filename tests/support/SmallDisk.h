// SPDX-License-Identifier: MIT
#pragma once

// A small file system of its own for tests of full disks and read-only folders: a tmpfs of a
// given size mounted on a fresh temporary folder, in a mount namespace private to this process
// (made on first use), so nothing outside the test sees it. Needs root (CAP_SYS_ADMIN); where
// it cannot be made, why() says so and the test skips by name.
//
//     vel::test::SmallDisk disk(64 * 1024);
//     if (!disk.why().empty()) GTEST_SKIP() << disk.why();
//     disk.fill();      // no byte left
//     disk.readOnly();  // remounted read-only

#include "support/TempFolder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vel::test {

class SmallDisk {
public:
    explicit SmallDisk(long long bytes) {
        if (!privateMounts(why_))
            return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("velmora-test", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when the disk is there.
    const std::string& why() const { return why_; }
    const std::string& path() const { return folder_.path(); }
    std::string file(const std::string& name) const { return folder_.file(name); }

    // Writes a filler file until the disk is full; the bytes it took.
    long long fill(const std::string& name = "filler") const {
        int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;
        char block[4096] = {};
        long long total = 0;
        for (size_t size = sizeof block; size > 0;) {
            ssize_t n = ::write(fd, block, size);
            if (n > 0)
                total += n;
            else
                size /= 2; // the last page: smaller writes until not even one byte fits
        }
        ::close(fd);
        return total;
    }
    bool readOnly() const { return remount(MS_RDONLY); }
    bool readWrite() const { return remount(0); }

private:
    bool remount(unsigned long flags) const {
        return ::mount(nullptr, folder_.path().c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | flags,
                       nullptr) == 0;
    }
    static bool privateMounts(std::string& why) {
        static std::string failure = [] {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string("needs a mount namespace of its own (root): ") + std::strerror(errno);
            // Mounts made here stay here.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make the mounts private: ") + std::strerror(errno);
            return std::string();
        }();
        why = failure;
        return failure.empty();
    }

    TempFolder folder_;
    std::string why_;
    bool mounted_ = false;
};

} // namespace vel::test
