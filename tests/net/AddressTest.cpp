// SPDX-License-Identifier: MIT
#include "net/Socket.h"
#include "net/SocketAddress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

using namespace vel;

// Each failing case also checks that the output argument is left unchanged, and each passing case
// checks the round trip through formatDottedQuad.
TEST(DottedQuad, ParsesOnlyFourDecimalPartsUpTo255) {
    struct Case {
        const char* text;
        bool ok;
        const char* dotted; // expected round trip when ok
    } cases[] = {
        {"192.168.1.1", true, "192.168.1.1"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"010.001.0.9", true, "10.1.0.9"}, // leading zeros are decimal, not octal
        {"1.2.3", false, nullptr},
        {"1.2.3.4.5", false, nullptr},
        {"1234.1.1.1", false, nullptr},
        {"1..2.3", false, nullptr},
        {"256.1.1.1", false, nullptr},
        {"a.b.c.d", false, nullptr},
        {"1.2.3.4.", false, nullptr},
        {".1.2.3", false, nullptr},
        {"1.2.3.-4", false, nullptr},
        {"1.2.3.4 ", false, nullptr},
        {"0x1.2.3.4", false, nullptr},
        {"", false, nullptr},
        {nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // A sentinel that a failed parse must not overwrite.
        std::uint32_t out = 0xdeadbeef;
        ASSERT_EQ(parseDottedQuad(c.text, out), c.ok);
        if (c.ok)
            EXPECT_EQ(formatDottedQuad(out), c.dotted);
        else
            EXPECT_EQ(out, 0xdeadbeefu);
    }
}

// Builds the address from bytes in memory, so the check holds on both little- and big-endian
// hosts: the first byte in memory is the first part of the dotted text.
TEST(DottedQuad, FirstByteIsTheFirstInNetworkOrder) {
    const unsigned char bytes[4] = {192, 168, 0, 1};
    std::uint32_t address;
    std::memcpy(&address, bytes, 4);
    EXPECT_EQ(formatDottedQuad(address), "192.168.0.1");
    std::uint32_t parsed = 0;
    ASSERT_TRUE(parseDottedQuad("192.168.0.1", parsed));
    EXPECT_EQ(parsed, address);
}

TEST(Resolver, DottedAddressesBypassTheResolverAndItsLock) {
    // The test holds the resolver lock itself; a dotted address must resolve within five seconds
    // anyway, which shows resolveHost never takes the lock for it.
    std::unique_lock held(resolverLock);
    auto result = std::async(std::launch::async, [] { return resolveHost("192.168.1.1"); });
    bool done = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unlocks before asserting, because a future from std::async blocks in its destructor until
    // the task ends, and a task stuck on the lock would never end.
    held.unlock();
    ASSERT_TRUE(done) << "resolveHost waited for the resolver lock";
    EXPECT_EQ(formatDottedQuad(result.get()), "192.168.1.1");
}

TEST(Resolver, NamesResolveFromTheHostsFileAndUnknownOnesRaise) {
    EXPECT_EQ(formatDottedQuad(resolveHost("localhost")), "127.0.0.1");
    // Names under .invalid never resolve, so an unknown name and an empty name must both raise.
    EXPECT_THROW(resolveHost("no-such-host.invalid"), UnknownHostException);
    EXPECT_THROW(resolveHost(""), UnknownHostException);

    SocketAddress a;
    a.setHostAndPort("127.0.0.1", 1);
    EXPECT_EQ(a.toHostName(), "localhost");
    std::uint32_t unnamed;
    ASSERT_TRUE(parseDottedQuad("192.0.2.77", unnamed));
    EXPECT_THROW(reverseLookup(unnamed), UnknownHostException);
}

// The port follows a colon or a space and defaults to 80. Leading spaces and trailing junk are
// tolerated, and a non-numeric port reads as 0. A port above 65535 or a host that cannot be
// resolved fails and leaves the whole address as it was. Empty text gives the any address on the
// default port.
TEST(SocketAddressText, HostAndPortFromText) {
    struct Case {
        const char* text;
        const char* address;
        int port;
        bool ok;
    } cases[] = {
        {"localhost:5000", "127.0.0.1", 5000, true},
        {"localhost 5000", "127.0.0.1", 5000, true},
        {"localhost", "127.0.0.1", 80, true},
        {":80", "0.0.0.0", 80, true},
        {"10.0.0.1:  8080x", "10.0.0.1", 8080, true},
        {"10.0.0.1:abc", "10.0.0.1", 0, true},
        {"10.0.0.1:-5", "10.0.0.1", 1234, true}, // a negative port leaves the port as it was
        {"10.0.0.1:65535", "10.0.0.1", 65535, true},
        {"10.0.0.1:65536", "9.9.9.9", 1234, false},
        {"10.0.0.1:99999999999999", "9.9.9.9", 1234, false},
        {"no-such-host.invalid:80", "9.9.9.9", 1234, false},
        {"", "0.0.0.0", 80, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddress a;
        // Presets a known address and port so that a failed parse can be seen to leave both
        // unchanged.
        a.setHostAndPort("9.9.9.9", 1234);
        EXPECT_EQ(a.setFromText(c.text, 80), c.ok);
        EXPECT_EQ(a.toDottedText(), c.address);
        EXPECT_EQ(a.port(), c.port);
    }
}

TEST(SocketAddressText, NewAddressIsAnyAddressOnPortZero) {
    SocketAddress a;
    EXPECT_EQ(a.native()->sa_family, AF_INET);
    EXPECT_EQ(a.address(), 0u);
    EXPECT_EQ(a.port(), 0);
    // A null host sets the any address and changes only the port.
    a.setHostAndPort(nullptr, 7);
    EXPECT_EQ(a.toDottedText(), "0.0.0.0");
    EXPECT_EQ(a.port(), 7);
}
