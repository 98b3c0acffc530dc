// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/TCPServer.h"
#include "proxy/Thread.h"
#include "support/Eventually.h"

using namespace vel;
using vel::test::eventually;
using namespace std::chrono_literals;

namespace {

// Greets the client and then holds the channel until the client closes or
// the relay is asked to stop.
class HoldingRelay : public TCPServer::Relay {
public:
    void serve() override {
        // Sends a two-byte greeting, then polls the client in 20 ms steps, so a stop request is
        // noticed by checkStop within about one poll; the loop ends only by an exception, either
        // from checkStop or from receive once the client has gone, as the first test's "finished"
        // event relies on.
        client.send("hi", 2);
        char c;
        for (;;) {
            Thread::checkStop();
            if (receive(client.handle(), &c, 1, 20) > 0)
                continue;
        }
    }
};

class RecordingFactory : public TCPServer::RelayFactory {
public:
    // A null relay makes the server close the accepted connection and keep listening, as the
    // refused-connection test checks.
    TCPServer::Relay* createRelay() override {
        if (refuse)
            return nullptr;
        return new HoldingRelay;
    }
    // Records the call order, the client socket's timeout and the peer's port under the lock,
    // because relay threads call this while the test reads.
    void configureRelay(TCPServer::Relay* relay, const SocketAddress& peer) override {
        std::lock_guard<std::mutex> g(lock);
        events.push_back("configure");
        clientTimeout = relay->client.timeout();
        peerPort = peer.port();
    }
    // Logs whether the relay already counts as running here; the first test expects "started", so
    // it does.
    void relayStarted(TCPServer::Relay* relay) override {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(relay->isRunning() ? "started" : "started-not-running");
        ++running;
    }
    // The first test expects "finished", so the relay no longer counts as running by this call.
    void relayFinished(TCPServer::Relay* relay) override {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(relay->isRunning() ? "finished-running" : "finished");
        --running;
        ++finished;
    }
    // Start and stop share one counter, so a single start/stop cycle gives 2.
    void serverStarted() override { ++serverEvents; }
    void serverStopped() override { ++serverEvents; }

    // Returns a copy taken under the lock, so the test compares a stable list while relay threads
    // may still append.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }

    // Guards events and the two plain ints; the counters are atomics and are read without it.
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    std::atomic<int> serverEvents{0};
    std::atomic<bool> refuse{false};
    int clientTimeout = 0;
    int peerPort = 0;
};

struct Client {
    TcpSocket socket;
    explicit Client(int port) {
        socket.open();
        socket.connect("127.0.0.1", static_cast<unsigned short>(port));
    }
    // Bytes until the server closes (or 5 s pass).
    std::string readToEnd() {
        std::string out;
        char buf[256];
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            try {
                // A short timeout keeps the loop checking the 5 s deadline; an exception is taken
                // to mean the server has closed.
                int n = receive(socket.handle(), buf, sizeof buf, 100);
                out.append(buf, static_cast<size_t>(n));
            } catch (Exception&) {
                return out;
            }
        }
        // The marker makes a connection still open after 5 s fail an equality check instead of
        // passing with partial data.
        return out + "<still open>";
    }
};

// Port 0 lets the OS pick a free port; the first test checks that start fills the real port into
// address before it returns.
void startOnAnyPort(TCPServer& server, TCPServer::RelayFactory& factory) {
    server.address.setHostAndPort("127.0.0.1", 0);
    server.factory = &factory;
    server.start();
}

} // namespace

TEST(TcpServerTest, ServerOnPortZeroReportsTheChosenPortWhenStartReturns) {
    RecordingFactory factory;
    TCPServer server;
    startOnAnyPort(server, factory);
    EXPECT_EQ(server.status(), TCPServer::Listening);
    ASSERT_NE(server.address.port(), 0);
    EXPECT_EQ(server.address.toDottedText(), "127.0.0.1");

    Client client(server.address.port());
    char buf[2];
    ASSERT_EQ(receive(client.socket.handle(), buf, 2, 5000), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    client.socket.close();
    // The relay ends on its own thread after the client closes, so the test waits for it rather
    // than checking at once.
    ASSERT_TRUE(eventually([&] { return factory.finished.load() == 1; }));
    EXPECT_EQ(factory.snapshot(), (std::vector<std::string>{"configure", "started", "finished"}));
    // relayTimeout is the factory's setting; the relay's client socket must already carry it when
    // configureRelay runs.
    EXPECT_EQ(factory.clientTimeout, factory.relayTimeout);
    EXPECT_NE(factory.peerPort, 0);
    server.stop(true);
    EXPECT_EQ(factory.serverEvents.load(), 2);
}

TEST(TcpServerTest, BindingAnAddressThatIsHeldRaisesStartupException) {
    RecordingFactory factory;
    TCPServer first;
    startOnAnyPort(first, factory);

    RecordingFactory other;
    TCPServer second;
    second.address = first.address;
    second.factory = &other;
    // The first server holds the address, so the bind fails and start reports it by throwing.
    EXPECT_THROW(second.start(), TCPServer::StartupException);
    EXPECT_EQ(second.status(), TCPServer::Failed);
    // The server thread still runs to its end after the failed start.
    EXPECT_TRUE(eventually([&] { return second.state() == Thread::Finished; }));
    second.stop(true);
    first.stop(true);
}

TEST(TcpServerTest, StopEndsTheAcceptLoopAndEmptiesTheRelayPool) {
    RecordingFactory factory;
    TCPServer server;
    startOnAnyPort(server, factory);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<Client>(server.address.port()));
    ASSERT_TRUE(eventually([&] { return factory.running.load() == 3; }));
    // The pool belongs to the factory and holds one worker per live relay.
    EXPECT_EQ(factory.pool.threadCount(), 3);

    auto start = std::chrono::steady_clock::now();
    // Each relay polls checkStop every 20 ms, so stop(true) can end all three relays and wait for
    // them.
    server.stop(true);
    // Generous bound: only a hang fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(server.state(), Thread::Finished);
    EXPECT_EQ(factory.pool.threadCount(), 0);
    EXPECT_EQ(factory.finished.load(), 3);
    for (auto& c : clients)
        EXPECT_EQ(c->readToEnd(), "hi");

    // Nothing listens any more.
    TcpSocket late;
    late.open();
    // With the listener closed the connect is refused and throws.
    EXPECT_THROW(late.connect("127.0.0.1", static_cast<unsigned short>(server.address.port())), Exception);
}

TEST(TcpServerTest, ARefusedConnectionIsClosedAndTheServerGoesOn) {
    RecordingFactory factory;
    TCPServer server;
    startOnAnyPort(server, factory);
    factory.refuse = true;
    Client refused(server.address.port());
    // An empty result means the refused connection was closed at once, without greeting and
    // without being left open.
    EXPECT_EQ(refused.readToEnd(), "");
    factory.refuse = false;
    // The server keeps accepting after the refusal, and this client gets the greeting.
    Client served(server.address.port());
    char buf[2];
    EXPECT_EQ(receive(served.socket.handle(), buf, 2, 5000), 2);
    server.stop(true);
}

TEST(TcpServerTest, StopOnANeverStartedServerOnlyEmptiesThePool) {
    RecordingFactory factory;
    TCPServer server;
    server.factory = &factory;
    // Stopping a server that never started leaves its thread in Created but still sets the factory
    // pool's limit to zero.
    server.stop(true);
    EXPECT_EQ(server.state(), Thread::Created);
    EXPECT_EQ(factory.pool.maxThreadCount(), 0);
}
