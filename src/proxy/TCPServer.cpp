#include "proxy/TCPServer.h"

#include "net/Socket.h"

namespace vel {

namespace {

// Pause after a failed accept (descriptors exhausted, for instance), so that
// a listening socket that stays readable does not spin the loop.
constexpr int acceptFailurePause = 100;

} // namespace

void TCPServer::Relay::run() {
    running = true;
    factory->relayStarted(this);
    try {
        serve();
    } catch (...) {
    }
    close();
    factory->relayFinished(this);
}

void TCPServer::Relay::close() {
    running = false;
    client.close();
}

TCPServer::RelayFactory::RelayFactory() : pool(10) {
    pool.setMaxThreads(100);
}

bool TCPServer::RelayFactory::handleConnection(TcpSocket& accepted, const SocketAddress& peer) {
    Relay* relay = createRelay();
    if (!relay)
        return false;
    relay->factory = this;
    relay->client.adopt(accepted.release());
    relay->client.setTimeout(relayTimeout);
    try {
        configureRelay(relay, peer);
        return pool.submit(relay);
    } catch (...) {
        // Not taken by the pool: nobody else would free it.
        delete relay;
        throw;
    }
}

TCPServer::~TCPServer() {
    int s = state();
    if (s != Created && s != Prepared)
        Thread::stop(true);
    listenSocket.close();
}

void TCPServer::start() {
    serverStatus = Starting;
    Thread::start();
    while (serverStatus.load() == Starting)
        Thread::sleep(100);
    if (serverStatus.load() != Listening)
        throw StartupException();
}

void TCPServer::stop(bool wait) {
    int s = state();
    if (s != Created && s != Prepared && s != Finished)
        Thread::stop(wait);
    if (factory)
        factory->pool.setMaxThreads(0);
}

void TCPServer::run() {
    try {
        socketStartup();
    } catch (...) {
    }
    try {
        listenSocket.open();
        listenSocket.setTimeout(acceptTimeout);
        bindSocket(listenSocket.handle(), address);
        vel::listenSocket(listenSocket.handle(), backlog);
        address = localAddress(listenSocket.handle());
        serverStatus = Listening;
    } catch (Exception&) {
        listenSocket.close();
        serverStatus = Failed;
        try {
            socketCleanup();
        } catch (...) {
        }
        return;
    }

    try {
        if (factory)
            factory->serverStarted();
        while (!isStopRequested()) {
            try {
                SocketAddress peer;
                int handle = 0;
                try {
                    handle = acceptConnection(listenSocket.handle(), peer, listenSocket.timeout());
                } catch (SocketException&) {
                    Thread::sleep(acceptFailurePause);
                    continue;
                }
                if (handle <= 0)
                    continue;
                TcpSocket holder;
                holder.adopt(handle);
                if (factory)
                    factory->handleConnection(holder, peer);
            } catch (Exception&) {
            }
        }
        if (factory)
            factory->serverStopped();
    } catch (Exception&) {
    }

    listenSocket.close();
    try {
        socketCleanup();
    } catch (...) {
    }
}

} // namespace vel
