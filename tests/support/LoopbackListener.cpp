// SPDX-License-Identifier: MIT
#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vel::test {

// The wake pipe is non-blocking, so wake() never stalls, and it is never read, so once woken it
// stays readable.
LoopbackListener::LoopbackListener(const char* owner) {
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string(owner) + ": pipe failed");
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the system choose, and getsockname reads the port back into addr; on failure
    // every descriptor is closed here, since a throwing constructor runs no destructor.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        ::close(wakeFds_[0]);
        ::close(wakeFds_[1]);
        throw std::runtime_error(std::string(owner) + ": cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    ::close(fd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

// Repeated calls add bytes; if the pipe is full the write just fails, and the pipe is still
// readable.
void LoopbackListener::wake() {
    char c = 1;
    (void)!::write(wakeFds_[1], &c, 1);
}

int LoopbackListener::accept(int flags) {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return -1;
        // The wake is checked before the listener, so once woken this returns -1 even with
        // connections pending.
        if (fds[1].revents)
            return -1;
        if (!(fds[0].revents & POLLIN))
            continue;
        // The listener is non-blocking: a connection reset before it was taken
        // just means waiting again.
        int fd = accept4(fd_, nullptr, nullptr, flags);
        if (fd >= 0)
            return fd;
        // Only transient errors loop; any other error returns -1, as a wake does.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
            return -1;
    }
}

} // namespace vel::test
