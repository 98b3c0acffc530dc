// SPDX-License-Identifier: MIT
#include "Loopback.h"

#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "net/UdpSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

using namespace vel;
using nettest::Connection;
using nettest::Fd;
using nettest::Listener;

namespace {

// Port 0 asks the system for a free port when the address is bound; tests then read the chosen
// port back through localAddress.
SocketAddress loopbackAddress(unsigned short port) {
    SocketAddress a;
    a.setHostAndPort("127.0.0.1", port);
    return a;
}

// A listener whose accept queue is full, so that further attempts get no answer.
struct Unanswering {
    Listener listener{0};
    // Holds every socket whose connect got through within 200 ms, for as long as the object lives,
    // so the queue they fill stays filled.
    std::vector<std::unique_ptr<TcpSocket>> fillers;

    // Connects up to four sockets with a 200 ms limit each; the first attempt that times out shows
    // the listener no longer answers, and construction stops there.
    Unanswering() {
        for (int i = 0; i < 4; ++i) {
            auto s = std::make_unique<TcpSocket>();
            s->open();
            try {
                connectSocket(s->handle(), loopbackAddress(listener.port()), 200);
            } catch (const TimeoutException&) {
                // Returning here skips push_back, so the socket that timed out is not kept in
                // fillers.
                return; // the queue is full now
            }
            fillers.push_back(std::move(s));
        }
    }
};

} // namespace

// Covers both a limited and an unlimited connect (2000 and -1), then checks each end's address
// through the connected handle.
TEST(SocketConnect, ConnectsWithinLimitAndReportsBothEnds) {
    Listener listener;
    for (int timeout : {2000, -1}) {
        SCOPED_TRACE(timeout);
        TcpSocket socket;
        socket.open();
        socket.setTimeout(timeout);
        socket.connect("127.0.0.1", listener.port());
        // The accepted server end lives only for this iteration, so each pass starts with an empty
        // accept queue.
        Fd server = listener.accept();
        ASSERT_GE(server.get(), 0);
        EXPECT_EQ(peerPort(socket.handle()), listener.port());
        EXPECT_EQ(peerAddress(socket.handle()).toDottedText(), "127.0.0.1");
        EXPECT_EQ(localAddress(socket.handle()).toDottedText(), "127.0.0.1");
        // A nonzero local port shows connect gave the socket a system-chosen port without an
        // explicit bind.
        EXPECT_NE(localAddress(socket.handle()).port(), 0);
    }
}

// Both a limited and an unlimited connect must report refusal as a ConnectException carrying the
// system error code, not as a timeout.
TEST(SocketConnect, ClosedPortIsRefused) {
    nettest::ClosedPort closed;
    for (int timeout : {2000, -1}) {
        SCOPED_TRACE(timeout);
        TcpSocket socket;
        socket.open();
        socket.setTimeout(timeout);
        try {
            socket.connect("127.0.0.1", closed.port());
            FAIL() << "connected to a closed port";
        } catch (const ConnectException& e) {
            EXPECT_EQ(e.code(), ECONNREFUSED);
        }
    }
}

// Against the full queue, a zero timeout must fail at once and a 300 ms one after waiting; both
// raise TimeoutException.
TEST(SocketConnect, UnansweredAttemptRunsOutOfTime) {
    Unanswering peer;
    for (int timeout : {0, 300}) {
        SCOPED_TRACE(timeout);
        TcpSocket socket;
        socket.open();
        EXPECT_THROW(connectSocket(socket.handle(), loopbackAddress(peer.listener.port()), timeout),
                     TimeoutException);
    }
}

// The server is bound to a system-chosen loopback port, and that port is read back so the client
// can reach it.
TEST(SocketConnect, HolderAcceptsWithinItsTimeout) {
    TcpSocket server;
    server.open();
    bindSocket(server.handle(), loopbackAddress(0));
    listenSocket(server.handle(), 4);
    unsigned short port = static_cast<unsigned short>(localAddress(server.handle()).port());
    server.setTimeout(0);

    // A negative sentinel that no real descriptor can equal, so the check after a failed accept
    // proves the handle was left untouched.
    int handle = -5;
    SocketAddress peer;
    // With timeout 0 and nobody connecting, accept returns false at once instead of throwing.
    EXPECT_FALSE(server.accept(handle, peer));
    EXPECT_EQ(handle, -5);

    TcpSocket client;
    client.open();
    client.connect("127.0.0.1", port);
    // The client is already queued, so a 2000 ms limit is only a bound; accept must then return
    // true.
    server.setTimeout(2000);
    ASSERT_TRUE(server.accept(handle, peer));
    TcpSocket accepted;
    accepted.adopt(handle);
    // The peer address reported by accept is the client's own end, so its port matches the
    // client's local port.
    EXPECT_EQ(peer.port(), localAddress(client.handle()).port());
    EXPECT_EQ(sendAll(accepted.handle(), "hi", 2), 2);
    char buf[4];
    // The 4-byte buffer is larger than the 2 bytes sent, so the count returned is what arrived,
    // not the buffer size.
    EXPECT_EQ(receive(client.handle(), buf, sizeof buf, 2000), 2);
}

// Each case pairs an address that cannot be bound with the errno that BindException must carry.
TEST(SocketBind, AddressInUseOrNotLocalIsBindException) {
    Listener taken;
    struct Case {
        const char* host;
        int port;
        int code;
    } cases[] = {
        {"127.0.0.1", taken.port(), EADDRINUSE},
        {"192.0.2.1", 0, EADDRNOTAVAIL}, // not an address of this host; nothing is sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TcpSocket socket;
        socket.open();
        SocketAddress address;
        address.setHostAndPort(c.host, c.port);
        try {
            bindSocket(socket.handle(), address);
            FAIL() << "bound";
        } catch (const BindException& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

// Unlike a stream read, a raw receive with timeout 0 reports "nothing yet" as 0 rather than
// throwing.
TEST(SocketReceive, TimeoutZeroReturnsAtOnceOrDeliversWaitingBytes) {
    Connection c;
    char buf[16];
    EXPECT_EQ(receive(c.client.handle(), buf, sizeof buf, 0), 0);
    // Size 0 on a socket with nothing to read is the same probe: no data, no failure.
    EXPECT_EQ(receive(c.client.handle(), buf, 0, 0), 0);

    nettest::sendRaw(c.server.get(), "hello");
    // Loopback delivery is not instant; waiting for readability first makes the available count of
    // 5 deterministic.
    ASSERT_TRUE(waitReadable(c.client.handle(), 2000));
    EXPECT_EQ(bytesAvailable(c.client.handle()), 5);
    ASSERT_EQ(receive(c.client.handle(), buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

// The one byte sent before closing is still delivered, and only reads after it see the end.
TEST(SocketReceive, PeerClosedRaisesNoConnection) {
    Connection c;
    nettest::sendRaw(c.server.get(), "x");
    c.server.reset();
    char buf[16];
    ASSERT_EQ(receive(c.client.handle(), buf, sizeof buf, 2000), 1);
    EXPECT_THROW(receive(c.client.handle(), buf, sizeof buf, 2000), NoConnectionException);
    // Once the peer is gone, even a zero-size read or an unlimited wait throws, whereas a
    // zero-size read on an open, empty socket returns 0.
    EXPECT_THROW(receive(c.client.handle(), buf, 0, 2000), NoConnectionException);
    EXPECT_THROW(receive(c.client.handle(), buf, sizeof buf, -1), NoConnectionException);
}

// A peer that never reads fills the socket buffers, so a send can only finish part of a large
// block before its limit.
TEST(SocketSend, TimeoutAgainstAPeerThatReadsNothingReturnsThePartSent) {
    Connection c;
    // 64 << 20 is 67,108,864 bytes, far more than the socket buffers hold.
    std::vector<char> data(64 << 20, 'z');
    int len = static_cast<int>(data.size());
    int sent = sendWithTimeout(c.client.handle(), data.data(), len, 300);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, len);
    // The holder's send uses its sendTimeout the same way.
    c.client.setSendTimeout(0);
    EXPECT_LT(c.client.send(data.data(), len), len);
}

TEST(SocketSend, WriteToAClosedPeerRaisesInsteadOfEndingTheProcess) {
    // Covers both an orderly close and an abortive one.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        Connection c;
        if (reset) {
            // Linger on with a zero interval makes close abort the connection with a reset instead
            // of an orderly shutdown.
            linger lg{1, 0};
            ::setsockopt(c.server.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        c.server.reset();
        std::string chunk(4096, 'p');
        // Writes repeatedly, up to 200 times with 5 ms pauses, because the first writes after the
        // peer closes can still succeed; the failure arrives on a later write and leaves the loop
        // as an exception.
        auto writeUntilFailure = [&](auto send) {
            for (int i = 0; i < 200; ++i) {
                send();
                nettest::sleepMs(5);
            }
        };
        EXPECT_THROW(writeUntilFailure([&] { sendAll(c.client.handle(), chunk.data(), 4096); }),
                     SocketException);
        // The same connection is used for all three calls, so the later ones run on a socket that
        // has already failed.
        EXPECT_THROW(writeUntilFailure([&] { c.client.send(chunk.data(), 4096); }), SocketException);
        EXPECT_THROW(writeUntilFailure([&] { sendWithTimeout(c.client.handle(), chunk.data(), 4096, 100); }),
                     SocketException);
    }
}

// Neither 0 nor -1 is closed, and close still reports 0 for both.
TEST(SocketHandles, NoSocketIsNeverTouched) {
    EXPECT_EQ(closeSocket(0), 0);
    EXPECT_EQ(closeSocket(-1), 0);
    char buf[4];
    SocketAddress a;
    // Handle 0 means "no socket" to the holders; it must never reach stdin.
    EXPECT_THROW(receive(0, buf, sizeof buf, 0), SocketException);
    EXPECT_THROW(sendAll(0, buf, sizeof buf), SocketException);
    EXPECT_THROW(connectSocket(0, a, 0), SocketException);
    // Asking for the local address of handle 0 yields port 0 rather than an exception.
    EXPECT_EQ(localAddress(0).port(), 0);

    TcpSocket t;
    EXPECT_FALSE(t.isOpen());
    // A new holder has a 1000 ms timeout and a send timeout of -1.
    EXPECT_EQ(t.timeout(), 1000);
    EXPECT_EQ(t.sendTimeout(), -1);
    t.open();
    EXPECT_GT(t.handle(), 0);
    t.close();
    // Closing resets the handle to 0, the same "no socket" value as before open.
    EXPECT_EQ(t.handle(), 0);
}

TEST(SocketHandles, NewSocketsAreNonBlockingAndCloseOnExec) {
    for (bool stream : {true, false}) {
        // true creates a stream socket, false a datagram socket; both must start non-blocking and
        // close-on-exec.
        int h = createSocket(stream);
        EXPECT_TRUE(::fcntl(h, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(h, F_GETFD) & FD_CLOEXEC);
        // setBlocking(h, true) must clear O_NONBLOCK and leave the socket with no pending error.
        setBlocking(h, true);
        EXPECT_FALSE(::fcntl(h, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(pendingSocketError(h), 0);
        EXPECT_EQ(closeSocket(h), 0);
    }
}

namespace {

// Pairs a plain bound datagram socket with a UdpSocket bound to its own loopback port, so traffic
// can be checked from both sides.
struct Datagrams {
    Fd peer = nettest::boundSocket(SOCK_DGRAM);
    UdpSocket socket;
    // Members are initialized in declaration order, so peer is already bound when this reads its
    // port.
    SocketAddress peerAddress = loopbackAddress(nettest::boundPort(peer.get()));

    // The socket must be bound before fromPeer can address it, since fromPeer reads its local
    // port.
    Datagrams() {
        socket.open();
        bindSocket(socket.handle(), loopbackAddress(0));
    }
    // Sends bytes from the plain peer to the UdpSocket's loopback port; the sendto result is not
    // checked.
    void fromPeer(const std::string& bytes) {
        sockaddr_in to = nettest::loopback(static_cast<unsigned short>(localAddress(socket.handle()).port()));
        ::sendto(peer.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

} // namespace

TEST(SocketDatagram, ExchangeWithSenderAddressAndTimeout) {
    Datagrams d;
    char buf[64];
    SocketAddress from;
    // With nothing queued, a zero-timeout datagram receive returns 0 instead of throwing.
    EXPECT_EQ(receiveDatagram(d.socket.handle(), from, buf, sizeof buf, 0), 0);

    EXPECT_EQ(sendDatagram(d.socket.handle(), d.peerAddress, "ping", 4), 4);
    char got[8];
    ASSERT_EQ(::recv(d.peer.get(), got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    d.fromPeer("pong");
    ASSERT_EQ(receiveDatagram(d.socket.handle(), from, buf, sizeof buf, 2000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    // The sender address filled in by receiveDatagram must equal the peer's bound loopback
    // address.
    EXPECT_EQ(from, d.peerAddress);
}

TEST(SocketDatagram, EmptyAndOversizedDatagramsRaiseAndAreDropped) {
    Datagrams d;
    char buf[8];
    SocketAddress from;
    d.fromPeer("");
    // A zero-length datagram is reported as NoConnectionException, the same as a closed stream.
    EXPECT_THROW(receiveDatagram(d.socket.handle(), from, buf, sizeof buf, 2000), NoConnectionException);

    d.fromPeer(std::string(100, 'L'));
    // Sent after the oversized datagram, so it waits behind it in the queue.
    d.fromPeer("next");
    try {
        receiveDatagram(d.socket.handle(), from, buf, sizeof buf, 2000);
        FAIL() << "an oversized datagram was accepted";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.code(), EMSGSIZE);
    }
    // The 100-byte datagram did not fit the 8-byte buffer and was discarded; the next receive gets
    // the following datagram whole.
    ASSERT_EQ(receiveDatagram(d.socket.handle(), from, buf, sizeof buf, 2000), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
}

TEST(SocketDatagram, MulticastOnLoopbackReachesAGroupMember) {
    // A plain socket that will join the group on the loopback interface.
    Fd member(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // any is zero-initialized, so this binds every address with a system-chosen port.
    ASSERT_EQ(::bind(member.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::setsockopt(member.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);

    UdpSocket socket;
    socket.open();
    int ttl = 0;
    socklen_t len = sizeof ttl;
    ::getsockopt(socket.handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
    // A freshly opened UdpSocket starts with a multicast TTL of 3.
    EXPECT_EQ(ttl, 3);
    socket.setMulticastTtl(4);
    ::getsockopt(socket.handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
    EXPECT_EQ(ttl, 4);

    SocketAddress group;
    // The group port is the one the member was given at bind, so the datagram reaches it through
    // its group membership.
    group.setHostAndPort("239.255.255.250", nettest::boundPort(member.get()));
    EXPECT_EQ(sendDatagram(socket.handle(), group, "M-SEARCH", 8, 1000), 8);

    // The member answers by unicast to the sender, as an SSDP device would.
    char buf[32];
    sockaddr_in sender{};
    socklen_t senderLen = sizeof sender;
    ASSERT_TRUE(waitReadable(member.get(), 2000));
    ASSERT_EQ(::recvfrom(member.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &senderLen),
              8);
    EXPECT_EQ(std::string(buf, 8), "M-SEARCH");
    ::sendto(member.get(), "reply", 5, 0, reinterpret_cast<sockaddr*>(&sender), senderLen);
    SocketAddress from;
    // The unicast reply reaches the sender's socket, which was never explicitly bound.
    EXPECT_EQ(receiveDatagram(socket.handle(), from, buf, sizeof buf, 2000), 5);
}
