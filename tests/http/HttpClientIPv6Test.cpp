// SPDX-License-Identifier: MIT
// The HTTP client towards a server named by an IPv6 literal in brackets, as a gateway's control
// URL names it, and from a chosen local address.
#include "net/Loopback.h"

#include "http/HttpClient.h"
#include "net/IpAddress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vel;

namespace {

// Answers each of `replies` on a connection of its own (one request each), recording the request
// head and the address it came from.
class Ipv6Server {
public:
    // The thread starts in the initializer list, but thread_ is declared last, so the listener,
    // mutex and vectors exist before serve runs.
    explicit Ipv6Server(std::vector<std::string> replies) : thread_([this, replies] { serve(replies); }) {}
    // Joining waits until serve has answered every reply, so a test must make one connection per
    // reply.
    ~Ipv6Server() { thread_.join(); }
    unsigned short port() const { return listener_.port(); }
    // Returns a copy under the lock, because serve appends from its own thread.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    std::vector<std::string> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void serve(const std::vector<std::string>& replies) {
        for (const std::string& reply : replies) {
            std::string peer;
            nettest::Fd c = listener_.accept(&peer);
            std::string head;
            char buf[512];
            // Reads until the blank line that ends the head, or until the peer closes or recv
            // fails. A head cut short is still recorded.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
                peers_.push_back(peer);
            }
            nettest::sendRaw(c.get(), reply);
        }
    }

    nettest::Listener6 listener_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::string> peers_;
    std::thread thread_;
};

} // namespace

TEST(HttpClientIPv6, BracketedLiteralIsReachedWithItsHostFieldAndRedirectsStayThere) {
    // Adding the second address can fail. Then no local address is set, and the server must see
    // requests come from ::1.
    const bool second = nettest::addLoopbackAddress("2001:db8::7");
    Ipv6Server server({"HTTP/1.0 302 Moved\r\nLocation: next\r\nContent-Length: 0\r\n\r\n",
                       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    HttpClient client;
    client.timeoutSeconds = 5;
    if (second)
        client.setLocalAddress(IpAddress::parse("2001:db8::7"));
    // The Host field must keep the brackets and the port exactly as written in the URL.
    const std::string authority = "[::1]:" + std::to_string(server.port());
    Array<char> out;
    client.get(("http://" + authority + "/dir/first").c_str(), &out);
    EXPECT_EQ(std::string(out.data(), out.count()), "ok");
    std::vector<std::string> heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /dir/first HTTP/1.0");
    // The relative Location "next" resolves against /dir/first to /dir/next, on the same bracketed
    // server.
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /dir/next HTTP/1.0");
    for (const std::string& head : heads)
        EXPECT_NE(head.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << head;
    for (const std::string& peer : server.peers())
        EXPECT_EQ(peer, second ? "2001:db8::7" : "::1");
}

TEST(HttpClientIPv6, ChangingTheLocalAddressRetiresTheKeptConnection) {
    // An HTTP/1.1 reply without a close keeps the connection, which setLocalAddress must then
    // drop.
    Ipv6Server server({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"});
    HttpClient client;
    client.timeoutSeconds = 5;
    Array<char> out;
    client.get(("http://[::1]:" + std::to_string(server.port()) + "/").c_str(), &out);
    ASSERT_TRUE(client.isConnected());
    client.setLocalAddress(IpAddress::parse("::1"));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.localAddress(), IpAddress::parse("::1"));
    // Setting the same address again keeps it.
    client.setLocalAddress(IpAddress::parse("::1"));
    EXPECT_EQ(client.localAddress(), IpAddress::parse("::1"));
}
