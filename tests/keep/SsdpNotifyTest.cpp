// SPDX-License-Identifier: MIT
#include "keep/SsdpNotify.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using vel::NotifyListener;
using vel::SsdpNotify;

namespace {

// What the lab's gateway multicasts when it comes up (captured, one of 26).
const std::string aliveRoot = "NOTIFY * HTTP/1.1\r\n"
                              "HOST: 239.255.255.250:1900\r\n"
                              "CACHE-CONTROL: max-age=120\r\n"
                              "LOCATION: http://10.77.0.1:5022/rootDesc.xml\r\n"
                              "SERVER: Debian/12 UPnP/1.1 MiniUPnPd/2.3.1\r\n"
                              "NT: upnp:rootdevice\r\n"
                              "USN: uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13::upnp:rootdevice\r\n"
                              "NTS: ssdp:alive\r\n"
                              "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
                              "01-NLS: 1797467594\r\n"
                              "BOOTID.UPNP.ORG: 1797467594\r\n"
                              "CONFIGID.UPNP.ORG: 1337\r\n"
                              "\r\n";

// Only the first occurrence is replaced. When `from` is absent the text comes back unchanged, so a
// mistyped `from` would leave a case testing the unmodified capture.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Passes the text with its length as an int, the form SsdpNotify::read takes.
bool read(const std::string& text, SsdpNotify& out) {
    return SsdpNotify::read(text.data(), static_cast<int>(text.size()), out);
}

TEST(SsdpNotify, ReadsWhatTheGatewaySends) {
    SsdpNotify n;
    ASSERT_TRUE(read(aliveRoot, n));
    EXPECT_EQ(n.kind, SsdpNotify::alive);
    EXPECT_EQ(n.nt, "upnp:rootdevice");
    // The udn is the USN up to its "::" suffix.
    EXPECT_EQ(n.udn, "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13");
    EXPECT_EQ(n.location, "http://10.77.0.1:5022/rootDesc.xml");
    ASSERT_TRUE(n.bootId.has_value());
    EXPECT_EQ(*n.bootId, 1797467594U);

    // byebye carries no location; a device of UPnP 1.0 sends no boot id; names in any case.
    std::string bye = replaced(replaced(aliveRoot, "ssdp:alive", "ssdp:byebye"),
                               "LOCATION: http://10.77.0.1:5022/rootDesc.xml\r\n", "");
    bye = replaced(replaced(bye, "BOOTID.UPNP.ORG: 1797467594\r\n", ""), "USN:", "usn:  ");
    ASSERT_TRUE(read(bye, n));
    EXPECT_EQ(n.kind, SsdpNotify::byebye);
    EXPECT_EQ(n.location, "");
    // bootId is optional: absent, not zero, when the header is missing.
    EXPECT_FALSE(n.bootId.has_value());
    EXPECT_EQ(n.udn, "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13");

    // Bare line feeds, and a USN that is the uuid alone.
    std::string lf = replaced(aliveRoot, "::upnp:rootdevice", "");
    // Each pass removes the '\r' of the first remaining CRLF and searches again from the start.
    // The loop stops once no CRLF is left, so every line ends in a bare '\n'.
    for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n"))
        lf.erase(at, 1);
    ASSERT_TRUE(read(lf, n));
    EXPECT_EQ(n.udn, "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13");
}

// Each case changes the captured alive in one way, and read must refuse every one of them.
TEST(SsdpNotify, RefusesWhatItCannotTrust) {
    struct Case {
        const char* why;
        std::string text;
    };
    // The boot id case 2147483648 is 2^31 and is refused. The long value is 600 bytes, and the
    // long header block adds 50 lines. The last two cases cut the final blank line or leave
    // nothing at all.
    const Case cases[] = {
        {"a search", replaced(aliveRoot, "NOTIFY * HTTP/1.1", "M-SEARCH * HTTP/1.1")},
        {"a search reply", replaced(aliveRoot, "NOTIFY * HTTP/1.1", "HTTP/1.1 200 OK")},
        {"unknown NTS", replaced(aliveRoot, "ssdp:alive", "ssdp:propchange")},
        {"no NTS", replaced(aliveRoot, "NTS: ssdp:alive\r\n", "")},
        {"no NT", replaced(aliveRoot, "NT: upnp:rootdevice\r\n", "")},
        {"USN without uuid", replaced(aliveRoot, "USN: uuid:", "USN: id:")},
        {"empty uuid", replaced(aliveRoot, "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13", "uuid:")},
        {"alive without location",
         replaced(aliveRoot, "LOCATION: http://10.77.0.1:5022/rootDesc.xml\r\n", "")},
        {"location not http", replaced(aliveRoot, "LOCATION: http://", "LOCATION: file://")},
        {"control byte in location", replaced(aliveRoot, "rootDesc.xml", "root\x1b[2JDesc.xml")},
        {"space in USN", replaced(aliveRoot, "::upnp:rootdevice", " ::upnp:rootdevice")},
        {"boot id with letters", replaced(aliveRoot, "BOOTID.UPNP.ORG: 1797467594", "BOOTID.UPNP.ORG: 12ab")},
        {"boot id above 31 bits",
         replaced(aliveRoot, "BOOTID.UPNP.ORG: 1797467594", "BOOTID.UPNP.ORG: 2147483648")},
        {"boot id empty", replaced(aliveRoot, "BOOTID.UPNP.ORG: 1797467594", "BOOTID.UPNP.ORG:")},
        {"USN twice", replaced(aliveRoot, "NTS:", "USN: uuid:other\r\nNTS:")},
        {"no empty line at the end", aliveRoot.substr(0, aliveRoot.size() - 2)},
        {"line without colon", replaced(aliveRoot, "NTS:", "garbage\r\nNTS:")},
        {"too long a value", replaced(aliveRoot, "upnp:rootdevice\r\n", std::string(600, 'x') + "\r\n")},
        {"too many lines", replaced(aliveRoot, "NTS:",
                                    [] {
                                        // Builds 50 extra well-formed header lines, so the only
                                        // defect is their number.
                                        std::string s;
                                        for (int i = 0; i < 50; ++i)
                                            s += "X-A: b\r\n";
                                        return s;
                                    }() +
                                        "NTS:")},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SsdpNotify n;
        EXPECT_FALSE(read(c.text, n)) << c.why;
    }
    SsdpNotify n;
    // One byte over maxLength is refused before any parsing, and so is a null buffer with a
    // nonzero length.
    std::string big(SsdpNotify::maxLength + 1, 'a');
    EXPECT_FALSE(SsdpNotify::read(big.data(), static_cast<int>(big.size()), n));
    EXPECT_FALSE(SsdpNotify::read(nullptr, 10, n));
}

// The listener hears the group on the loopback of the test's own namespace.
TEST(NotifyListener, HearsTheGroupAndSkipsGarbage) {
    // The socket is opened first and then joined on loopback, so the group can be heard within the
    // test's own namespace.
    NotifyListener listener;
    std::string error;
    ASSERT_TRUE(listener.open(error)) << error;
    listener.joinOn("127.0.0.1");

    // IP_MULTICAST_IF sends the datagrams out on loopback, where the listener joined the group.
    int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    in_addr lo{};
    ::inet_pton(AF_INET, "127.0.0.1", &lo);
    ::setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    const std::string garbage = "M-SEARCH * HTTP/1.1\r\n\r\n";
    // The garbage goes first, and the expectations below depend on that order.
    for (const std::string* d : {&garbage, &aliveRoot})
        ASSERT_EQ(::sendto(out, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d->size()));
    ::close(out);

    SsdpNotify n;
    bool valid = true;
    // next() returns true for every datagram it reads, and `valid` tells whether it was a notify.
    // It returns false once nothing is waiting.
    ASSERT_TRUE(listener.next(n, valid));
    EXPECT_FALSE(valid);
    ASSERT_TRUE(listener.next(n, valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(n.udn, "uuid:7c1f6a52-3e0d-4b8e-9a41-5d2c8b7e0f13");
    EXPECT_FALSE(listener.next(n, valid)); // nothing more waiting: it does not block
}

} // namespace
