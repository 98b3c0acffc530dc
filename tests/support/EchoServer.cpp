// SPDX-License-Identifier: MIT
#include "support/EchoServer.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::test {

EchoServer::EchoServer() {
    thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Waking the listener ends the accept loop, so no worker is added while the
// workers are joined. Shutting each open socket down makes its blocked recv return, so its worker
// can finish.
EchoServer::~EchoServer() {
    listener_.wake();
    thread_.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : open_)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_)
        t.join();
}

void EchoServer::acceptLoop() {
    for (;;) {
        int fd = listener_.accept();
        if (fd < 0)
            return;
        ++accepted_;
        std::lock_guard<std::mutex> guard(mutex_);
        // The descriptor is recorded under the lock before its worker starts, so the destructor
        // can always reach it.
        open_.push_back(fd);
        workers_.emplace_back([this, fd] { echo(fd); });
    }
}

void EchoServer::echo(int fd) {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            off += w;
        }
        if (off < n)
            break;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Removal and close happen under the lock, so the destructor never shuts down a descriptor
    // that was already closed.
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
}

} // namespace vel::test
