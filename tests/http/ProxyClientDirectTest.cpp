// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"
#include "support/ProxyChecks.h"
#include "support/ScriptedServer.h"

using namespace vel;
using vel::test::Script;
using vel::test::ScriptedServer;

using vel::test::RecordingListener;

// Pins the values a fresh client starts with, so a change to any default shows up here first.
TEST(ProxyClient, Defaults) {
    ProxyClient c;
    EXPECT_EQ(c.type, ProxyClient::Direct);
    EXPECT_EQ(c.timeout, 15000);
    EXPECT_EQ(c.proxyPort, 0);
    EXPECT_EQ(c.tunnelRetryDelay, 500);
    EXPECT_TRUE(c.proxyHost.isEmpty());
    EXPECT_TRUE(c.userName.isEmpty());
    EXPECT_TRUE(c.authorization.isEmpty());
    EXPECT_TRUE(c.errorText().isEmpty());
    EXPECT_EQ(c.listener, &ProxyClient::nullListener());
    EXPECT_EQ(c.tunnelProxy, nullptr);
}

TEST(ProxyClient, DirectConnectsAndReportsInOrder) {
    ScriptedServer server({Script().expect("ping").send("pong")});
    ProxyClient c;
    RecordingListener rec;
    c.listener = &rec;
    // Set before connecting, yet the connect below must still reach the scripted server directly.
    c.proxyHost = "stale";
    TcpSocket socket;
    c.connect(socket, "127.0.0.1", server.port(), "127.0.0.1", 9, ProxyClient::Direct);
    // The listener must record exactly this sequence of calls, in this order, even on a Direct
    // connection.
    EXPECT_EQ(rec.calls, "PpTt");
    ASSERT_TRUE(socket.isOpen());
    EXPECT_EQ(peerPort(socket.handle()), server.port());
    EXPECT_EQ(std::string(c.destHost.c_str()), "127.0.0.1");
    EXPECT_EQ(c.destPort, server.port());
    // The proxy port passed to connect is stored even though a Direct connection uses no proxy.
    EXPECT_EQ(c.proxyPort, 9);
    EXPECT_TRUE(c.errorText().isEmpty());
    socket.send("ping", 4);
    char buf[4];
    EXPECT_EQ(receive(socket.handle(), buf, 4, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(ProxyClient, DirectFailuresPassThrough) {
    ProxyClient c;
    TcpSocket socket;
    // Nothing listens on port 1 in the test namespace.
    EXPECT_THROW(c.connect(socket, "127.0.0.1", 1, "", 0, ProxyClient::Direct), ConnectException);
    // A failed direct connect surfaces only as the exception; errorText stays empty.
    EXPECT_TRUE(c.errorText().isEmpty());
    // The socket is closed before it is reused for the second attempt.
    socket.close();
    EXPECT_THROW(c.connect(socket, "no-such-host.invalid", 80, "", 0, ProxyClient::Direct),
                 UnknownHostException);
}

TEST(ProxyClient, UnknownTypeOnlySetsTheText) {
    // Each of these values is treated as an unknown type: connect does not throw, opens nothing,
    // calls no listener and only sets errorText.
    for (int type : {9, -1, 6}) {
        ProxyClient c;
        RecordingListener rec;
        c.listener = &rec;
        TcpSocket socket;
        EXPECT_NO_THROW(c.connect(socket, "127.0.0.1", 80, "", 0, type));
        String expected;
        format(expected, "Failed: Unknown proxy type #%d", type);
        EXPECT_EQ(std::string(c.errorText().c_str()), expected.c_str());
        EXPECT_FALSE(socket.isOpen());
        EXPECT_EQ(rec.calls, "");
    }
}

TEST(ProxyClient, RemainingTime) {
    ProxyClient c;
    // A timeout of -1 means no limit, so remainingTime returns -1 whatever the deadline.
    c.timeout = -1;
    EXPECT_EQ(c.remainingTime(), -1);
    c.timeout = 1000;
    // A deadline 5 ms in the past gives 0, not a negative number.
    c.deadline = currentTimeMillis() - 5;
    EXPECT_EQ(c.remainingTime(), 0);
    c.deadline = currentTimeMillis() + 100000;
    // A deadline 100000 ms ahead must leave over 90000 ms, which allows for a slow run.
    EXPECT_GT(c.remainingTime(), 90000);
}

TEST(ProxyClient, UnlimitedTimeoutStillConnects) {
    ScriptedServer server({Script().close()});
    ProxyClient c;
    c.timeout = -1;
    TcpSocket socket;
    // A null proxy host is accepted for a Direct connection with no time limit.
    c.connect(socket, "127.0.0.1", server.port(), nullptr, 0, ProxyClient::Direct);
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(c.remainingTime(), -1);
}
