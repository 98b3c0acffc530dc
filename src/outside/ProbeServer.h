// SPDX-License-Identifier: MIT
#pragma once

#include "net/IpAddress.h"
#include "outside/ProbeReply.h"
#include "outside/ProbeRequestReader.h"
#include "outside/SourceRateLimit.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace vel {

// The probe server's limits and settings. The defaults suit a public server: a user who checks
// a dozen mappings a few times a minute never meets the rate limit (120 port tests a minute,
// 120 at once), while a source can never make it send more than that.
struct ProbeServerSettings {
    // Addresses to listen on, "ADDRESS:PORT" or "[IPV6]:PORT"; "[::]:PORT" takes IPv4 too.
    std::vector<std::string> listen = {"[::]:8080"};
    // Reverse proxies whose X-Forwarded-For is believed; from anyone else it is ignored.
    std::vector<IpAddress> trustedProxies;
    // The shared secret a request must carry as "Authorization: Bearer SECRET"; empty: none.
    std::string secret;
    int maxPortsPerRequest = ProbeRequest::maxPorts;
    int maxTestsInFlight = 256;
    int maxConnections = 128;
    // Connections one source may hold at once (a named proxy excepted), so that a few slow
    // senders cannot keep the door shut for everyone.
    int maxConnectionsPerSource = 8;
    int rateBurst = 120;
    int ratePerMinute = 120;
    int connectTimeoutMs = 3000;
    // How long a UDP test waits for a "port unreachable" after its datagram.
    int udpWaitMs = 1000;
    // Time a client has to send its whole request.
    int requestTimeoutMs = 5000;
    // Log a summary of the requests at most this often (and at the end), not a line per request.
    int summaryIntervalMs = 60000;
    // Where log lines go, with their syslog priority (3 error, 4 warning, 5 notice, 6 info,
    // 7 debug). Lines never hold a client's address or the secret.
    std::function<void(int priority, const std::string& line)> log;
};

// Tests ports from outside for the clients that ask (see ProbeRequest and ProbeReply), only
// ever at the address a request came from (or that a named proxy forwarded). TCP: a connection
// that completes is "open", a refusal "forwarded, closed", no answer in time "filtered"; nothing
// is sent over a completed connection. UDP: one datagram carrying the request's token, never
// larger than the request. One thread runs everything on poll(); no address outlives its test.
class ProbeServer {
public:
    explicit ProbeServer(ProbeServerSettings settings);
    ~ProbeServer();
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;

    // Opens the listening sockets; raises BindException or SocketException.
    void open();
    // The ports listened on, in the order of settings.listen (useful with port 0).
    std::vector<int> ports() const;
    // Serves until stop(); raises SocketException when poll fails.
    void run();
    // From any thread or a signal handler.
    void stop();

    struct Counters {
        std::atomic<std::uint64_t> requests{0};
        std::atomic<std::uint64_t> answered{0};    // 200
        std::atomic<std::uint64_t> rateLimited{0}; // 429
        std::atomic<std::uint64_t> busy{0};        // 503 or connections refused at the door
        std::atomic<std::uint64_t> refused{0};     // other refusals (400, 401, 404, 411, 413)
        std::atomic<std::uint64_t> portTests{0};
        std::atomic<int> connections{0};
        std::atomic<int> testsInFlight{0};
        std::atomic<int> trackedSources{0};
    };
    const Counters& counters() const { return counters_; }

private:
    struct Client;
    struct Test;

    void acceptFrom(int listener);
    void readFrom(Client& c);
    void startTests(Client& c);
    void finishTest(Test& t, ProbeOutcome outcome);
    void answer(Client& c, int status, const std::string& body, int retryAfter = 0);
    void writeTo(Client& c);
    void expire(std::int64_t now);
    void summarize(std::int64_t now);
    void log(int priority, const std::string& line) const;
    bool trusted(const IpAddress& peer) const;

    ProbeServerSettings settings_;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::list<std::unique_ptr<Client>> clients_;
    std::list<std::unique_ptr<Test>> tests_;
    SourceRateLimit rate_;
    Counters counters_;
    std::int64_t lastSummary_ = 0;
    std::array<std::uint64_t, 6> reported_{}; // the counters at the last summary
};

} // namespace vel
