// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/Exceptions.h"
#include "net/SocketAddress.h"
#include "net/TcpSocket.h"
#include "proxy/Thread.h"
#include "proxy/ThreadPool.h"

namespace vel {

// Listens on one TCP address on its own thread and hands every accepted
// connection to a relay factory, which serves it on a pooled relay.
class TCPServer : public Thread {
public:
    class StartupException : public Exception {};

    class RelayFactory;

    // Serves one accepted connection on a pool worker, then is deleted.
    class Relay : public ThreadPool::Task {
    public:
        Relay() = default;
        ~Relay() override { client.close(); }

        void run() override;
        bool autoDelete() override { return true; }
        virtual void close();
        virtual bool isRunning() { return running.load(); }
        virtual void serve() = 0;

        // Screening on the server thread, before the relay gets a worker: called once with no
        // bytes right after the accept, then with every piece the client sends until the answer
        // is no longer Waiting. A relay that waits costs no worker. Default: admitted at once.
        enum Admission { Waiting, Admitted, Refused };
        enum DropReason { RefusedByRelay, TimedOut, Crowded, ServerStopping };
        virtual Admission admit(const char* data, int length);
        // Milliseconds a relay may stay Waiting.
        virtual int admissionLimit() { return 0; }
        // A relay that never got a worker, on the server thread just before it is deleted.
        virtual void dropped(DropReason) {}

        TcpSocket client;
        RelayFactory* factory = nullptr;

    protected:
        std::atomic<bool> running{false};
    };

    class RelayFactory {
    public:
        RelayFactory();
        virtual ~RelayFactory() = default;
        RelayFactory(const RelayFactory&) = delete;
        RelayFactory& operator=(const RelayFactory&) = delete;

        virtual Relay* createRelay() = 0;
        // Wraps the accepted socket in a relay and submits it; blocks while
        // every worker is busy.
        virtual bool handleConnection(TcpSocket& accepted, const SocketAddress& peer);
        // The first half of handleConnection: the configured relay, or null.
        Relay* wrapConnection(TcpSocket& accepted, const SocketAddress& peer);
        // The second half: runs the relay on the pool, or deletes it when the pool refuses.
        bool submitRelay(Relay* relay);
        virtual void configureRelay(Relay*, const SocketAddress&) {}
        virtual void relayStarted(Relay*) {}
        virtual void relayFinished(Relay*) {}
        virtual void serverStarted() {}
        virtual void serverStopped() {}

        int relayTimeout = 50;
        ThreadPool pool;
    };

    enum Status { Starting = 0, Listening = 1, Failed = -1 };

    TCPServer() = default;
    ~TCPServer() override;

    void run() override;
    bool autoDelete() override { return false; }
    // Returns once the server listens; raises StartupException when binding or
    // listening failed. address() then holds the bound address.
    virtual void start();
    // Ends the accept loop and stops, waits for and deletes every relay worker.
    virtual void stop(bool wait);

    int status() const { return serverStatus.load(); }

    TcpSocket listenSocket;
    // Set before start(); holds the bound address once listening.
    SocketAddress address;
    int acceptTimeout = 300;
    int backlog = 5;
    RelayFactory* factory = nullptr;
    // Relays screened at once; a newcomer beyond them pushes out the one waiting longest.
    static constexpr int maxScreening = 256;

private:
    struct Screening;
    // False when no connection was waiting.
    bool acceptOne(std::vector<Screening>& screening);
    static bool screen(Screening& entry);

    std::atomic<int> serverStatus{Starting};
};

} // namespace vel
