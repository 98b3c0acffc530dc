// SPDX-License-Identifier: MIT
#include "support/FakePcpServer.h"

#include "pcp/PortControl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vel;
using namespace vel::test;

namespace {

// The tests run in a private network namespace: a fixed port is theirs alone.
constexpr int testPort = 15350;

// Sends `bytes` from `source` (port 5351, as a gateway does) to `destination`:testPort.
void sendFrom(const char* source, const char* destination, const Bytes& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Source port 5351, as a gateway's announce carries, so the listener's sender check is what
    // decides.
    from.sin_port = htons(5351);
    inet_pton(AF_INET, source, &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    in_addr interface {};
    inet_pton(AF_INET, "127.0.0.1", &interface);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(testPort);
    inet_pton(AF_INET, destination, &to.sin_addr);
    EXPECT_EQ(
        ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

class AnnounceListenerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The open address is the gateway: announces count only when they come from it to
        // testPort.
        ASSERT_TRUE(listener.open(*IpAddress::parse("127.0.0.1"), error, testPort)) << error;
        EXPECT_GE(listener.handleV4(), 0);
    }
    AnnounceListener listener;
};

} // namespace

TEST_F(AnnounceListenerTest, TakesTheGatewaysAnnounceByMulticastAndUnicast) {
    // Going by the inline notes below, the arguments are the opcode (0 for ANNOUNCE), the result,
    // and the epoch.
    sendFrom("127.0.0.1", "224.0.0.1", pcpHeaderAnswer(0, 0, 12));
    auto epoch = listener.wait(1000);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 12u);

    sendFrom("127.0.0.1", "127.0.0.1", pcpHeaderAnswer(0, 0, 13));
    epoch = listener.wait(1000);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 13u);
}

TEST_F(AnnounceListenerTest, DropsOtherSendersAndOtherPackets) {
    sendFrom("127.0.0.2", "224.0.0.1", pcpHeaderAnswer(0, 0, 1));      // not the gateway
    sendFrom("127.0.0.2", "127.0.0.1", pcpHeaderAnswer(0, 0, 2));      // not the gateway
    sendFrom("127.0.0.1", "127.0.0.1", pcpHeaderAnswer(0, 1, 3));      // an error result
    sendFrom("127.0.0.1", "127.0.0.1", pcpHeaderAnswer(1, 0, 4));      // not ANNOUNCE
    sendFrom("127.0.0.1", "127.0.0.1", Bytes{0x02, 0x00, 0x00, 0x00}); // garbage
    // None of the five is taken, so the wait runs out after 150 ms with nothing.
    EXPECT_FALSE(listener.wait(150));
    // Rejected packets leave nothing behind for drain() to return.
    EXPECT_FALSE(listener.drain());

    // drain() keeps the last valid one among several.
    sendFrom("127.0.0.1", "127.0.0.1", pcpHeaderAnswer(0, 0, 20));
    sendFrom("127.0.0.2", "127.0.0.1", pcpHeaderAnswer(0, 0, 99));
    sendFrom("127.0.0.1", "127.0.0.1", pcpHeaderAnswer(0, 0, 21));
    sendFrom("127.0.0.2", "127.0.0.1", pcpHeaderAnswer(0, 0, 98));
    auto epoch = listener.drain();
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 21u);
    // The first drain() consumed everything, so a second finds nothing.
    EXPECT_FALSE(listener.drain());
}

TEST_F(AnnounceListenerTest, SharesThePortAndCloses) {
    AnnounceListener second;
    std::string error;
    // A second listener opens the same port while the first still holds it.
    ASSERT_TRUE(second.open(*IpAddress::parse("127.0.0.1"), error, testPort)) << error;
    listener.close();
    // After close(), both handles read -1, and wait() returns nothing without blocking.
    EXPECT_EQ(listener.handleV4(), -1);
    EXPECT_EQ(listener.handleV6(), -1);
    EXPECT_FALSE(listener.wait(10));
    sendFrom("127.0.0.1", "224.0.0.1", pcpHeaderAnswer(0, 0, 7));
    auto epoch = second.wait(1000);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 7u);
}

// Over IPv6 a gateway announces from its link-local address, which any host of the link could
// send from: that is only noted, never taken as the gateway's restart; its global address counts.
TEST(AnnounceListenerV6, ALinkLocalSenderIsOnlyNoted) {
    // nodad makes both addresses usable at once, without duplicate address detection.
    if (std::system("ip -6 addr add fe80::5/64 dev lo nodad 2>/dev/null && "
                    "ip -6 addr add 2001:db8::1/128 dev lo nodad 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot give loopback the addresses of this test";
    AnnounceListener listener;
    std::string error;
    ASSERT_TRUE(listener.open(*IpAddress::parse("2001:db8::1"), error, testPort)) << error;
    ASSERT_GE(listener.handleV6(), 0);
    auto send = [](const char* source, std::uint32_t epoch) {
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        from.sin6_port = htons(5351);
        from.sin6_scope_id = 1; // lo
        inet_pton(AF_INET6, source, &from.sin6_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(testPort);
        to.sin6_addr = in6addr_loopback;
        Bytes bytes = pcpHeaderAnswer(0, 0, epoch);
        EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    send("fe80::5", 1);
    EXPECT_FALSE(listener.wait(300));
    // The link-local announce is reported once through takeUnverified(), then cleared.
    EXPECT_TRUE(listener.takeUnverified());
    EXPECT_FALSE(listener.takeUnverified());
    send("2001:db8::1", 2);
    // From the global address the listener was opened with, the announce is taken and its epoch 2
    // is returned.
    EXPECT_EQ(listener.wait(1000), 2u);
    EXPECT_FALSE(listener.takeUnverified());
}
