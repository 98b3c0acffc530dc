// SPDX-License-Identifier: MIT
#pragma once

// The listening end of the loopback test servers: a non-blocking TCP socket on
// 127.0.0.1 with a port chosen by the system, and a wake pipe through which
// another thread ends the accept loop (and any other wait that polls wakeFd()).

#include <sys/socket.h>

namespace vel::test {

class LoopbackListener {
public:
    // Raises std::runtime_error naming owner when it cannot listen.
    explicit LoopbackListener(const char* owner);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    unsigned short port() const { return port_; }
    int fd() const { return fd_; }
    // Readable once wake() was called; it stays readable.
    int wakeFd() const { return wakeFds_[0]; }
    void wake();

    // The next connection, accepted with flags (as for accept4); -1 once woken.
    int accept(int flags = SOCK_CLOEXEC);

private:
    int fd_ = -1;
    int wakeFds_[2] = {-1, -1};
    unsigned short port_ = 0;
};

} // namespace vel::test
