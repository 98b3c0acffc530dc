// SPDX-License-Identifier: MIT
// TcpSocket::connect to IPv6 literals: the family switch, the shared error mapping, and the bind
// to a chosen local address.
#include "Loopback.h"

#include "net/IpAddress.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <string>
#include <vector>

using namespace vel;
using nettest::Fd;
using nettest::Listener6;

// parseIPv6Host fills a sockaddr_in6 with the address and port only for IPv6 literals: bare,
// bracketed, or with a %zone given as an interface name or a number. The zone becomes
// sin6_scope_id, so "%lo" must match lo's index; the test stops when lo has none. IPv4 text,
// names, unbalanced brackets, trailing junk, an unknown zone name and host:port all return false.
// A mapped address keeps its ::ffff: form here, because text6 prints it with inet_ntop.
TEST(Ipv6Literal, ParsesBareBracketedAndZonedFormsOnly) {
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct Case {
        const char* text;
        bool literal;
        const char* address;
        unsigned scope;
    } cases[] = {
        {"::1", true, "::1", 0},
        {"[::1]", true, "::1", 0},
        {"2001:DB8:77:0:0:0:0:1", true, "2001:db8:77::1", 0},
        {"fe80::1%lo", true, "fe80::1", lo},
        {"[fe80::1%lo]", true, "fe80::1", lo},
        {"fe80::1%1", true, "fe80::1", 1},
        {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1", 0},
        {"fe80::1%nosuchif0", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"localhost", false, "", 0},
        {"[::1", false, "", 0},
        {"::1]", false, "", 0},
        {"[]", false, "", 0},
        {"", false, "", 0},
        {"::1x", false, "", 0},
        {"1:2:3:4:5:6:7:8:9", false, "", 0},
        {"host:80", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in6 out{};
        ASSERT_EQ(parseIPv6Host(c.text, 5000, out), c.literal);
        if (!c.literal)
            continue;
        EXPECT_EQ(out.sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(out.sin6_port), 5000);
        EXPECT_EQ(nettest::text6(out), c.address);
        EXPECT_EQ(out.sin6_scope_id, c.scope);
    }
    sockaddr_in6 out{};
    // A null pointer and a string of 200 colons are both refused; the second is longer than any
    // IPv6 literal.
    EXPECT_FALSE(parseIPv6Host(nullptr, 1, out));
    EXPECT_FALSE(parseIPv6Host(std::string(200, ':').c_str(), 1, out));
}

// The socket is opened as AF_INET, yet connecting to an IPv6 literal leaves it with an AF_INET6
// handle. That handle keeps O_NONBLOCK and FD_CLOEXEC, and it carries bytes both ways. Each
// literal form is tried with a timeout of 2000 and of -1, and each time the listener sees ::1 as
// the peer.
TEST(Ipv6Connect, LiteralConnectsOverIpv6OnAFreshHandleWithTheSameFlags) {
    Listener6 listener;
    for (const char* host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(host);
        for (int timeout : {2000, -1}) {
            TcpSocket socket;
            socket.open();
            ASSERT_EQ(socketFamily(socket.handle()), AF_INET);
            socket.setTimeout(timeout);
            socket.connect(host, listener.port());
            std::string peer;
            Fd server = listener.accept(&peer);
            ASSERT_GE(server.get(), 0);
            EXPECT_EQ(peer, "::1");
            EXPECT_EQ(socketFamily(socket.handle()), AF_INET6);
            EXPECT_TRUE(::fcntl(socket.handle(), F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(::fcntl(socket.handle(), F_GETFD) & FD_CLOEXEC);
            // The connection carries bytes both ways.
            EXPECT_EQ(socket.send("hi", 2), 2);
            char buf[4];
            EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 2);
            nettest::sendRaw(server.get(), "yo");
            EXPECT_EQ(receive(socket.handle(), buf, sizeof buf, 2000), 2);
        }
    }
    // Names keep to IPv4, and the same holder goes back to it.
    nettest::Listener listener4;
    TcpSocket socket;
    socket.open();
    // The ::1 connection is never accepted; it only moves the holder to IPv6 before the IPv4
    // connect has to move it back.
    socket.connect("::1", listener.port());
    socket.connect("127.0.0.1", listener4.port());
    EXPECT_EQ(socketFamily(socket.handle()), AF_INET);
    EXPECT_GE(listener4.accept().get(), 0);
}

// A refused port throws ConnectException with ECONNREFUSED under both timeouts. A full accept
// queue throws TimeoutException. A zone naming no interface throws UnknownHostException. A
// TcpSocket that was never opened throws SocketException with EBADF.
TEST(Ipv6Connect, FailuresMapAsOverIpv4) {
    // A port on ::1 that nothing listens on: bound, so that nobody takes it meanwhile.
    Fd closed(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a = nettest::address6("::1", 0);
    ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname fills in the port the kernel chose for port 0. closed never listens, so
    // connections to that port are refused.
    socklen_t len = sizeof a;
    ::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&a), &len);
    for (int timeout : {2000, -1}) {
        SCOPED_TRACE(timeout);
        TcpSocket socket;
        socket.open();
        socket.setTimeout(timeout);
        try {
            socket.connect("[::1]", ntohs(a.sin6_port));
            FAIL() << "connected to a closed port";
        } catch (const ConnectException& e) {
            EXPECT_EQ(e.code(), ECONNREFUSED);
        }
    }

    // A listener whose accept queue is full gets the attempt no answer: the limit runs out.
    Listener6 full("::1", 0, 0);
    // The listener has backlog 0 and never accepts. Connections pile up until one gets no answer
    // within 200 ms; up to four are tried, and the loop stops at the first timeout. The vector
    // keeps every filler open so the queue stays full for the checks below.
    std::vector<std::unique_ptr<TcpSocket>> fillers;
    bool queueFull = false;
    for (int i = 0; i < 4 && !queueFull; ++i) {
        auto s = std::make_unique<TcpSocket>();
        s->open();
        try {
            s->connect("::1", full.port(), 200);
        } catch (const TimeoutException&) {
            queueFull = true;
        }
        fillers.push_back(std::move(s));
    }
    ASSERT_TRUE(queueFull);
    // Both a zero timeout and one of 300 must end in TimeoutException against the full queue.
    for (int timeout : {0, 300}) {
        TcpSocket socket;
        socket.open();
        EXPECT_THROW(socket.connect("::1", full.port(), timeout), TimeoutException) << timeout;
    }

    // A zone that names no interface is no literal, and no name either.
    TcpSocket socket;
    socket.open();
    EXPECT_THROW(socket.connect("fe80::1%nosuchif0", 80), UnknownHostException);
    // A closed holder is not opened behind its owner's back.
    TcpSocket never;
    try {
        never.connect("::1", full.port());
        FAIL() << "connected without a socket";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.code(), EBADF);
    }
}

// setLocalAddress makes connect bind to that address first, and the listener then sees it as the
// peer. The second address is added only where addLoopbackAddress succeeds; otherwise only ::1 is
// tried. The refusals show that binding an address not on this host is a BindException. A local
// address whose family differs from the host's is a SocketException with EAFNOSUPPORT.
TEST(Ipv6Connect, LeavesFromTheLocalAddressSet) {
    Listener6 listener;
    std::string peer;
    // ::1 is what the system picks anyway; a second address on lo shows the choice is ours.
    const bool second = nettest::addLoopbackAddress("2001:db8::5");
    for (const char* local : {"::1", "2001:db8::5"}) {
        if (!second && std::string(local) != "::1")
            continue;
        SCOPED_TRACE(local);
        TcpSocket socket;
        socket.open();
        socket.setLocalAddress(IpAddress::parse(local));
        socket.connect("::1", listener.port());
        Fd server = listener.accept(&peer);
        ASSERT_GE(server.get(), 0);
        EXPECT_EQ(peer, local);
        // Kept by a move, as the other settings are.
        TcpSocket moved(std::move(socket));
        EXPECT_EQ(moved.localAddress(), IpAddress::parse(local));
    }

    struct Refusal {
        const char* local;
        const char* host;
        bool bind; // BindException, else SocketException
        int code;
    } refusals[] = {
        {"2001:db8::99", "::1", true, EADDRNOTAVAIL}, // not an address of this host
        {"127.0.0.1", "::1", false, EAFNOSUPPORT},
        {"::1", "127.0.0.1", false, EAFNOSUPPORT},
    };
    nettest::Listener listener4;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.local);
        TcpSocket socket;
        socket.open();
        socket.setLocalAddress(IpAddress::parse(r.local));
        unsigned short port = std::string(r.host) == "::1" ? listener.port() : listener4.port();
        try {
            socket.connect(r.host, port);
            FAIL() << "connected";
        } catch (const BindException& e) {
            // Any BindException lands here, because this handler is tried before the
            // SocketException one.
            EXPECT_TRUE(r.bind);
            EXPECT_EQ(e.code(), r.code);
        } catch (const SocketException& e) {
            EXPECT_FALSE(r.bind);
            EXPECT_EQ(e.code(), r.code);
        }
    }

    // An IPv4 local address binds IPv4 connections alike.
    TcpSocket socket;
    socket.open();
    socket.setLocalAddress(IpAddress::parse("127.0.0.1"));
    socket.connect("127.0.0.1", listener4.port());
    // The handle's own local address shows that the bind happened on the IPv4 path too.
    EXPECT_EQ(localAddress(socket.handle()).toDottedText(), "127.0.0.1");
    EXPECT_GE(listener4.accept().get(), 0);
}
