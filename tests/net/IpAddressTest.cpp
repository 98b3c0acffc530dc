// SPDX-License-Identifier: MIT
#include "net/IpAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

using vel::IpAddress;

// Each case runs parse on its input, and when the input is accepted it compares text() with the
// expected form. A nullptr text means parse must return an empty optional. The cases cover dotted
// quads, compressed and bracketed IPv6, and mapped IPv4, which prints dotted. The refused forms
// include spaces around the text, brackets around IPv4, unbalanced brackets, zones, two "::", too
// many groups and an over-long string.
TEST(IpAddress, ParsesNumericAddressesOnly) {
    struct Case {
        const char* input;
        const char* text; // nullptr: refused
    } cases[] = {
        {"192.168.1.1", "192.168.1.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"2001:DB8::A", "2001:db8::a"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"fe80::1:2", "fe80::1:2"},
        {"::ffff:10.0.0.1", "10.0.0.1"}, // IPv4-mapped is IPv4
        {"::FFFF:a00:1", "10.0.0.1"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"", nullptr},
        {"[]", nullptr},
        {"localhost", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {"01.2.3.4", nullptr}, // leading zeros could be read as octal: refused
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"[1.2.3.4]", nullptr},
        {"[::1", nullptr},
        {"::1]", nullptr},
        {"fe80::1%eth0", nullptr},
        {"[fe80::1%1]", nullptr},
        {"1::2::3", nullptr},
        {":::", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"g::1", nullptr},
        {"1:2:3:4:5:6:7:8:1.2.3.4", nullptr},
        {"0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto address = IpAddress::parse(c.input);
        // ASSERT here ends the whole test at the first input whose acceptance disagrees, before
        // any dereference of an empty optional.
        ASSERT_EQ(address.has_value(), c.text != nullptr);
        if (address) {
            EXPECT_EQ(address->text(), c.text);
        }
    }
    // A NUL inside the view is not a terminator.
    EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0", 8)));
}

// Each address is built from eight 16-bit fields and checked against the expected text(). Parsing
// that text must then give back an equal address, so printing and parsing agree. The cases decide
// which zero run is compressed: the longest, the first of equal ones, and never a single zero
// field. They also show that only the ::ffff:0:0/96 prefix prints dotted, while IPv4-compatible
// and other ::ffff forms stay hex.
TEST(IpAddress, TextIsRfc5952) {
    struct Case {
        std::array<std::uint16_t, 8> fields;
        const char* text;
    } cases[] = {
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},      // the longest run, not the first
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},    // the first of equal runs
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"}, // a lone zero field stays
        {{0x2001, 0xdb8, 0xabcd, 0, 0xffff, 1, 0, 0}, "2001:db8:abcd:0:ffff:1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
        {{0, 0, 0, 0, 0, 0, 0x102, 0x304}, "::102:304"}, // IPv4-compatible: hex, not dotted
        {{0, 0, 0, 0, 0xffff, 0, 0x102, 0x304}, "::ffff:0:102:304"},
        {{0xFE80, 0, 0, 0, 0xABCD, 0xEF, 0, 0}, "fe80::abcd:ef:0:0"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<std::uint8_t, 16> bytes{};
        for (int i = 0; i < 8; ++i) {
            // Fields go in big-endian order. For example, 0x2001 gives bytes[0] = 0x20, and the
            // cast on the next line keeps 0x01 for bytes[1].
            bytes[2 * i] = static_cast<std::uint8_t>(c.fields[i] >> 8);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(c.fields[i]);
        }
        IpAddress address(bytes);
        EXPECT_EQ(address.text(), c.text);
        auto back = IpAddress::parse(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, address);
    }
}

// A default-constructed IpAddress is the IPv6 unspecified address. fromV4 takes a value already in
// network order, and v4() returns it in that same order. An IPv6 address gives 0 from v4().
TEST(IpAddress, KindsAndV4) {
    IpAddress none;
    EXPECT_TRUE(none.isUnspecified());
    EXPECT_FALSE(none.isV4());
    EXPECT_EQ(none.family(), AF_INET6);

    IpAddress v4 = IpAddress::fromV4(htonl(0xc0a80001));
    EXPECT_TRUE(v4.isV4());
    EXPECT_EQ(v4.family(), AF_INET);
    EXPECT_EQ(v4.v4(), htonl(0xc0a80001));
    EXPECT_EQ(v4.text(), "192.168.0.1");
    EXPECT_EQ(IpAddress::parse("2001:db8::1")->v4(), 0u);
    EXPECT_TRUE(IpAddress::fromV4(0).isUnspecified());

    // The table pins the class edges. 169.254 is link-local but 169.253 is not. fe80 through febf
    // are link-local but fec0 is not. 2001:db8 and 3fff count as global unicast, while 4000 and
    // fd00 do not. No IPv4 address counts as global IPv6.
    struct Case {
        const char* text;
        bool unspecified, linkLocal, global;
    } cases[] = {
        {"0.0.0.0", true, false, false},     {"::", true, false, false},
        {"169.254.3.4", false, true, false}, {"169.253.3.4", false, false, false},
        {"fe80::1", false, true, false},     {"febf::1", false, true, false},
        {"fec0::1", false, false, false},    {"2001:db8::1", false, false, true},
        {"3fff::1", false, false, true},     {"4000::1", false, false, false},
        {"fd00::1", false, false, false},    {"1.2.3.4", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every text in the table is valid, so the optional is dereferenced without a check.
        IpAddress a = *IpAddress::parse(c.text);
        EXPECT_EQ(a.isUnspecified(), c.unspecified);
        EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
        EXPECT_EQ(a.isGlobalUnicastV6(), c.global);
    }
}

// For one IPv4 and one IPv6 address, toSockaddr fills a sockaddr_storage with port 5351 and
// reports the family's own struct size as its length. fromSockaddr must then read back the same
// address and port.
TEST(IpAddress, SockaddrRoundTrip) {
    for (const char* text : {"10.1.2.3", "2001:db8::7"}) {
        SCOPED_TRACE(text);
        IpAddress a = *IpAddress::parse(text);
        socklen_t length = 0;
        sockaddr_storage s = a.toSockaddr(5351, length);
        EXPECT_EQ(s.ss_family, a.family());
        EXPECT_EQ(length, a.isV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        int port = 0;
        auto back = IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&s), length, &port);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, a);
        EXPECT_EQ(port, 5351);
        // Too short for its family, or another family: nothing.
        EXPECT_FALSE(IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&s), length - 1));
    }
    // An AF_UNIX family and a null pointer with zero length both give an empty optional.
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&unix), sizeof unix));
    EXPECT_FALSE(IpAddress::fromSockaddr(nullptr, 0));
}
