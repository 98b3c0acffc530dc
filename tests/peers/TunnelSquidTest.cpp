// SPDX-License-Identifier: MIT
// The tunnel through the real squid as the upstream forwarding proxy, with
// Basic credentials.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "ProxyPeers.h"
#include "base/Exceptions.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"
#include "support/EchoServer.h"
#include "support/TunnelServer.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {

std::string echoed(TcpSocket& socket, const std::string& data) {
    std::thread writer([&] { sendAll(socket.handle(), data.data(), static_cast<int>(data.size())); });
    std::string back;
    std::string buf(65536, '\0');
    auto end = std::chrono::steady_clock::now() + 60s;
    try {
        while (back.size() < data.size() && std::chrono::steady_clock::now() < end) {
            int n = receive(socket.handle(), buf.data(), static_cast<int>(buf.size()), 100);
            back.append(buf.data(), static_cast<size_t>(n));
        }
    } catch (Exception&) {
    }
    writer.join();
    return back;
}

// squid demanding Basic user:secret, an echo server behind the tunnel server,
// and a tunnel client that logs in with `password`.
struct SquidTunnel {
    explicit SquidTunnel(const char* password) {
        client.tunnelServerUrl = server.url().c_str();
        client.tunnelRetryDelay = 5;
        client.userName = "user";
        client.password = password;
    }

    void connect() {
        client.connect(socket, "127.0.0.1", echo.port(), "127.0.0.1", squid.port(), ProxyClient::HttpTunnel);
    }

    test::SquidPeer squid{test::SquidPeer::Basic, "user", "secret"};
    test::EchoServer echo;
    test::TunnelServer server;
    ProxyClient client;
    TcpSocket socket;
};

} // namespace

TEST(TunnelSquidTest, TunnelThroughSquidWithBasicCredentialsCarriesAMegabyteEachWay) {
    SquidTunnel t("secret");
    if (!t.squid.skipReason().empty())
        GTEST_SKIP() << t.squid.skipReason();
    t.connect();
    std::mt19937 gen(11);
    std::string data(1 << 20, '\0');
    for (char& c : data)
        c = static_cast<char>(gen());
    std::string back = echoed(t.socket, data);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);

    // Every tunnel request came through squid, which forwards in origin form.
    auto requests = t.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target.rfind("/tunnel?cmd=0&host=127.0.0.1&port=", 0), 0u);
    EXPECT_NE(requests.front().headers.count("via"), 0u);
    // The credentials are for squid alone.
    for (const auto& r : requests)
        EXPECT_EQ(r.headers.count("proxy-authorization"), 0u);
}

TEST(TunnelSquidTest, AWrongPasswordNeverOpensATunnel) {
    SquidTunnel t("wrong");
    if (!t.squid.skipReason().empty())
        GTEST_SKIP() << t.squid.skipReason();
    EXPECT_THROW(t.connect(), Exception);
    EXPECT_EQ(t.server.requestCount(), 0u);
    EXPECT_EQ(t.echo.connectionsAccepted(), 0);
}
