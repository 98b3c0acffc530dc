// SPDX-License-Identifier: MIT
#pragma once

// A loopback tunnel server for tests: it answers the TCP-over-HTTP tunnel
// protocol (POST <path>?cmd=0&host=H&port=P&rid=N opens a connection to H:P
// and answers "<id>\n" plus any bytes that arrived; cmd=1&id=I&rid=N writes the
// request body to the tunnel and answers "<id>\n" plus what came back; cmd=2
// closes it). Status 500 means the destination could not be reached, 502 an
// unknown tunnel (also one whose destination has closed and been drained).
// Requests may come in origin or absolute form (through a forwarding proxy);
// responses are HTTP/1.1 with Content-Length, so connections are kept.
//
//     vel::test::TunnelServer server;
//     server.script({{501, ""}, {200, "abc\nhello"}}); // answers for the next requests
//     proxy.setServerUrl(server.url().c_str());
//     ...
//     server.waitRequests(2, 5000);
//     EXPECT_EQ(server.requests()[0].query, "cmd=0&host=h&port=443&rid=0");
//
// Destinations must be dotted IPv4 addresses on loopback; other names get 500.

#include "support/LoopbackListener.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::test {

class TunnelServer {
public:
    struct Answer {
        int status;
        std::string body;
    };

    struct Request {
        std::string method;
        std::string target;                         // as on the request line
        std::string query;                          // text after '?'
        std::map<std::string, std::string> headers; // names lower-cased
        std::string body;
    };

    TunnelServer();
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    unsigned short port() const { return listener_.port(); }
    // http://127.0.0.1:PORT/tunnel
    std::string url() const;

    // Answers for the next requests, one each, before the protocol resumes.
    void script(std::vector<Answer> answers);
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    bool waitRequests(std::size_t n, int timeoutMs) const;
    // Tunnels currently open towards destinations.
    int openTunnels() const;
    int connectionsAccepted() const;
    // Longest time a data request without body waits for destination bytes.
    void setPollWait(int ms) { pollWaitMs_ = ms; }

private:
    struct Tunnel {
        int fd = -1;
        bool eof = false;
        std::mutex lock;
    };

    void acceptLoop();
    void serveConnection(int fd);
    Answer handle(const Request& request);
    Answer open(const std::map<std::string, std::string>& params);
    Answer transfer(const std::map<std::string, std::string>& params, const std::string& body);
    Answer closeTunnel(const std::map<std::string, std::string>& params);
    std::shared_ptr<Tunnel> find(const std::string& id);

    LoopbackListener listener_{"TunnelServer"};
    std::atomic<int> pollWaitMs_{20};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Answer> script_;
    std::vector<Request> requests_;
    std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
    int nextId_ = 1;
    int accepted_ = 0;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

} // namespace vel::test
