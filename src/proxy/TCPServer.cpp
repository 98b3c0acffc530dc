// SPDX-License-Identifier: MIT
#include "proxy/TCPServer.h"

#include "net/Socket.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

namespace vel {

namespace {

// Pause after a failed accept (descriptors exhausted, for instance), so that
// a listening socket that stays readable does not spin the loop.
constexpr int acceptFailurePause = 100;
// Connections taken from the backlog in one pass of the loop.
constexpr int acceptBurst = 64;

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

TCPServer::Relay::Admission TCPServer::Relay::admit(const char*, int) {
    return Admitted;
}

bool TCPServer::RelayFactory::handleConnection(TcpSocket& accepted, const SocketAddress& peer) {
    Relay* relay = wrapConnection(accepted, peer);
    return relay && submitRelay(relay);
}

TCPServer::Relay* TCPServer::RelayFactory::wrapConnection(TcpSocket& accepted, const SocketAddress& peer) {
    Relay* relay = createRelay();
    if (!relay)
        return nullptr;
    relay->factory = this;
    relay->client.adopt(accepted.release());
    relay->client.setTimeout(relayTimeout);
    try {
        configureRelay(relay, peer);
    } catch (...) {
        delete relay;
        throw;
    }
    return relay;
}

bool TCPServer::RelayFactory::submitRelay(Relay* relay) {
    try {
        return pool.submit(relay);
    } catch (...) {
        // Not taken by the pool: nobody else would free it.
        delete relay;
        throw;
    }
}

struct TCPServer::Screening {
    std::unique_ptr<Relay> relay;
    std::chrono::steady_clock::time_point deadline;
};

bool TCPServer::acceptOne(std::vector<Screening>& screening) {
    SocketAddress peer;
    int handle = 0;
    try {
        handle = acceptConnection(listenSocket.handle(), peer, 0);
    } catch (SocketException&) {
        Thread::sleep(acceptFailurePause);
        return false;
    }
    if (handle <= 0)
        return false;
    TcpSocket holder;
    holder.adopt(handle);
    if (!factory)
        return true;
    std::unique_ptr<Relay> relay(factory->wrapConnection(holder, peer));
    if (!relay)
        return true;
    switch (relay->admit(nullptr, 0)) {
    case Relay::Admitted:
        factory->submitRelay(relay.release());
        return true;
    case Relay::Refused:
        relay->dropped(Relay::RefusedByRelay);
        return true;
    case Relay::Waiting:
        break;
    }
    if (static_cast<int>(screening.size()) >= maxScreening) {
        // The oldest is first; so a crowd of silent clients never shuts out a new one.
        screening.front().relay->dropped(Relay::Crowded);
        screening.erase(screening.begin());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(relay->admissionLimit());
    screening.push_back(Screening{std::move(relay), deadline});
    return true;
}

// Reads what the client sent; true when the relay is done waiting (admitted or dropped).
bool TCPServer::screen(Screening& entry) {
    Relay& relay = *entry.relay;
    char buffer[4096];
    Relay::Admission answer;
    try {
        int n = receive(relay.client.handle(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        answer = relay.admit(buffer, n);
    } catch (Exception&) {
        answer = Relay::Refused; // the client left, or its bytes broke the relay's reading
    }
    switch (answer) {
    case Relay::Waiting:
        return false;
    case Relay::Admitted:
        try {
            relay.factory->submitRelay(entry.relay.release());
        } catch (Exception&) {
            // The pool refused it and has deleted it.
        }
        return true;
    case Relay::Refused:
        break;
    }
    relay.dropped(Relay::RefusedByRelay);
    return true;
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

    // Clients not yet admitted wait here, without a worker, until their relay has what it needs
    // or their time is up: a crowd of idle or garbage-sending clients never holds the pool.
    std::vector<Screening> screening;
    try {
        if (factory)
            factory->serverStarted();
        std::vector<pollfd> polled;
        while (!isStopRequested()) {
            try {
                auto now = std::chrono::steady_clock::now();
                for (auto it = screening.begin(); it != screening.end();) {
                    if (it->deadline <= now) {
                        it->relay->dropped(Relay::TimedOut);
                        it = screening.erase(it);
                    } else {
                        ++it;
                    }
                }
                int wait = acceptTimeout;
                for (const Screening& entry : screening) {
                    auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(entry.deadline - now).count();
                    wait = static_cast<int>(std::min<long long>(wait, left + 1));
                }
                polled.clear();
                polled.push_back(pollfd{listenSocket.handle(), POLLIN, 0});
                for (const Screening& entry : screening)
                    polled.push_back(pollfd{entry.relay->client.handle(), POLLIN, 0});
                int ready = ::poll(polled.data(), polled.size(), wait);
                if (ready <= 0)
                    continue;
                // Clients first: the new one is added behind them and read in the next pass.
                std::size_t count = screening.size();
                for (std::size_t i = count; i-- > 0;) {
                    if (polled[i + 1].revents != 0 && screen(screening[i]))
                        screening.erase(screening.begin() + static_cast<long>(i));
                }
                // A burst of connects is taken in one pass, so the backlog does not overflow.
                for (int taken = 0; polled[0].revents != 0 && taken < acceptBurst; ++taken) {
                    if (!acceptOne(screening))
                        break;
                }
            } catch (Exception&) {
            }
        }
        for (Screening& entry : screening)
            entry.relay->dropped(Relay::ServerStopping);
        screening.clear();
        if (factory)
            factory->serverStopped();
    } catch (Exception&) {
    }
    screening.clear();

    listenSocket.close();
    try {
        socketCleanup();
    } catch (...) {
    }
}

} // namespace vel
