// SPDX-License-Identifier: MIT
#pragma once

// A loopback TCP server for tests that sends back every byte it receives, on
// any number of connections at once, and closes a connection once its peer
// has finished sending and everything was echoed.

#include "support/LoopbackListener.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::test {

class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    unsigned short port() const { return listener_.port(); }
    int connectionsAccepted() const { return accepted_.load(); }

private:
    void acceptLoop();
    void echo(int fd);

    LoopbackListener listener_{"EchoServer"};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

} // namespace vel::test
