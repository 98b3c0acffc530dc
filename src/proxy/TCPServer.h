#pragma once

#include <atomic>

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

private:
    std::atomic<int> serverStatus{Starting};
};

} // namespace vel
