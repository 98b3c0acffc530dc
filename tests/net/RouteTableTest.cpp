// SPDX-License-Identifier: MIT
#include "net/RouteTable.h"
#include "net/Netlink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace vel;

namespace {

// Parses text the test expects to be valid. A failure is recorded as a test failure, and the
// unspecified address is returned so the test can go on.
IpAddress ip(const char* text) {
    std::optional<IpAddress> a = IpAddress::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress());
}

// Gives "(none)" for an empty optional, so one string comparison covers both outcomes.
std::string textOf(const std::optional<IpAddress>& a) {
    return a ? a->text() : "(none)";
}

// Output is discarded; only the exit status from std::system counts, and 0 means success.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives 0 for an unknown name, since if_nametoindex returns 0 then.
int indexOf(const char* name) {
    return static_cast<int>(if_nametoindex(name));
}

// Each test gets a network namespace of its own for its thread (and the `ip` commands it
// starts), dropped with its interfaces and routes when the test ends: safe even when the
// binary runs outside tools/netns-run.
class KernelTables : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "making a network namespace needs root: " << std::strerror(errno);
        entered_ = true;
        ASSERT_TRUE(run("ip link set lo up"));
    }
    // setns must come before close(home_), since that descriptor is the only way back to the
    // starting namespace.
    void TearDown() override {
        if (entered_) {
            EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
        }
        if (home_ >= 0)
            close(home_);
    }

    // A veth pair NAME / NAMEp, both up so that NAME has a carrier.
    static void link(const std::string& name) {
        // The peer is named NAME plus "p". It must be up too, or NAME has no carrier, as v0 shows
        // in the tests below.
        ASSERT_TRUE(run("ip link add " + name + " type veth peer name " + name + "p"));
        ASSERT_TRUE(run("ip link set " + name + "p up"));
        ASSERT_TRUE(run("ip link set " + name + " up"));
    }
    // An ASSERT inside a helper returns only from the helper, so a failed command is reported and
    // the test goes on.
    static void sh(const std::string& command) { ASSERT_TRUE(run(command)) << command; }

private:
    // Descriptor of the starting network namespace; -1 until SetUp opens it.
    int home_ = -1;
    // Set only after unshare succeeded, and the only guard for the setns in TearDown.
    bool entered_ = false;
};

// Each case adds two defaults in the main table on d0 and d1. It also adds lower-metric defaults
// the kernel would not use: one on carrierless v0, one in table 100, and an unreachable or
// blackhole route. For IPv6, d1 at metric 50 beats d0 at 100. For IPv4, d0 at 20 beats d1 at 70.
// In the third case both routes use fe80::1, so only the interface, d1 at metric 5, tells them
// apart.
TEST_F(KernelTables, DefaultRouteIsTheMainTablesUsableOneOfLowestMetric) {
    struct Case {
        int family;
        const char* ip;
        std::vector<std::string> commands;
        const char* gateway;
        const char* device;
    };
    const Case cases[] = {
        {AF_INET6,
         "ip -6",
         {"addr add 2001:db8:5::10/64 dev d0 nodad", "addr add 2001:db8:6::10/64 dev d1 nodad",
          "route add default via 2001:db8:5::1 dev d0 metric 100",
          "route add default via 2001:db8:6::1 dev d1 metric 50",
          // Lower metrics, but none the kernel would use: no link, another table, a blackhole.
          "addr add 2001:db8:7::10/64 dev v0", "route add default via 2001:db8:7::1 dev v0 metric 10",
          "route add default via 2001:db8:5::2 dev d0 table 100 metric 1",
          "route add unreachable default metric 2"},
         "2001:db8:6::1",
         "d1"},
        {AF_INET,
         "ip -4",
         {"addr add 10.5.0.10/24 dev d0", "addr add 10.6.0.10/24 dev d1",
          "route add default via 10.6.0.1 dev d1 metric 70",
          "route add default via 10.5.0.1 dev d0 metric 20", "addr add 10.7.0.10/24 dev v0",
          "route add default via 10.7.0.1 dev v0 metric 5 onlink",
          "route add default via 10.5.0.2 dev d0 table 100 metric 1", "route add blackhole default metric 3"},
         "10.5.0.1",
         "d0"},
        // A link-local next hop comes without its interface; the interface says where it is.
        {AF_INET6,
         "ip -6",
         {"route add default via fe80::1 dev d1 metric 5", "route add default via fe80::1 dev d0 metric 9"},
         "fe80::1",
         "d1"},
    };
    link("d0");
    link("d1");
    // A veth whose peer is down has no carrier: its routes are "linkdown".
    sh("ip link add v0 type veth peer name v0p");
    sh("ip link set v0 up");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gateway);
        // Each case must start with no default route; the flushes at the end of the loop provide
        // that for the next case.
        EXPECT_FALSE(defaultGateway(c.family));
        EXPECT_EQ(defaultGatewayInterface(c.family), 0);
        for (const std::string& command : c.commands)
            sh(std::string(c.ip) + " " + command);
        EXPECT_EQ(textOf(defaultGateway(c.family)), c.gateway);
        EXPECT_EQ(defaultGatewayInterface(c.family), indexOf(c.device));
        // Unicast, unreachable and blackhole routes are flushed from every table, along with
        // global addresses. Links and link-local addresses stay for the next case.
        sh(std::string(c.ip) + " route flush table all type unicast");
        sh(std::string(c.ip) + " route flush table all type unreachable");
        sh(std::string(c.ip) + " route flush table all type blackhole");
        sh(std::string(c.ip) + " addr flush scope global");
    }
}

// A default route with only a device gives no gateway, yet defaultGatewayInterface still names d0.
TEST_F(KernelTables, DefaultRouteOutOfAnInterfaceHasNoGateway) {
    link("d0");
    sh("ip -6 route add default dev d0 metric 1");
    EXPECT_FALSE(defaultGateway(AF_INET6));
    EXPECT_EQ(defaultGatewayInterface(AF_INET6), indexOf("d0"));
}

// interfaceAddresses reports each address with its prefix length, its interface index and its
// temporary, deprecated, tentative and duplicate flags. use_tempaddr=2 with mngtmpaddr makes the
// kernel add one temporary address on d0. preferred_lft 0 makes ::99 deprecated at once.
TEST_F(KernelTables, AddressesCarryTheirFlags) {
    link("d0");
    // A stable address that manages temporary ones: the kernel makes a temporary one beside it.
    sh("sysctl -qw net.ipv6.conf.d0.use_tempaddr=2");
    sh("ip -6 addr add 2001:db8:5::10/64 dev d0 nodad mngtmpaddr");
    sh("ip -6 addr add 2001:db8:5::99/64 dev d0 nodad preferred_lft 0");
    // No carrier: duplicate address detection cannot finish, the address stays tentative.
    sh("ip link add v0 type veth peer name v0p");
    sh("ip link set v0 up");
    sh("ip -6 addr add 2001:db8:7::5/48 dev v0");
    sh("ip -4 addr add 10.5.0.10/24 dev d0");

    std::vector<InterfaceAddress> all = interfaceAddresses(AF_INET6);
    auto find = [&all](const char* text) -> const InterfaceAddress* {
        for (const InterfaceAddress& a : all)
            if (a.address == ip(text))
                return &a;
        return nullptr;
    };
    const InterfaceAddress* stable = find("2001:db8:5::10");
    const InterfaceAddress* old = find("2001:db8:5::99");
    const InterfaceAddress* tentative = find("2001:db8:7::5");
    ASSERT_TRUE(stable && old && tentative);
    EXPECT_EQ(stable->prefixLength, 64);
    EXPECT_EQ(stable->interfaceIndex, indexOf("d0"));
    EXPECT_FALSE(stable->temporary || stable->deprecated || stable->tentative || stable->duplicate);
    EXPECT_TRUE(old->deprecated);
    EXPECT_FALSE(old->temporary || old->tentative);
    EXPECT_TRUE(tentative->tentative);
    EXPECT_EQ(tentative->prefixLength, 48);
    EXPECT_EQ(tentative->interfaceIndex, indexOf("v0"));
    int temporaries = 0;
    // Exactly one temporary address is expected, the one the kernel made on d0.
    for (const InterfaceAddress& a : all) {
        EXPECT_FALSE(a.address.isV4());
        if (a.temporary) {
            ++temporaries;
            EXPECT_EQ(a.interfaceIndex, indexOf("d0"));
        }
    }
    EXPECT_EQ(temporaries, 1);

    std::vector<InterfaceAddress> v4 = interfaceAddresses(AF_INET);
    bool found = false;
    for (const InterfaceAddress& a : v4) {
        EXPECT_TRUE(a.address.isV4());
        // The bit of "temporary" means "secondary" for IPv4.
        EXPECT_FALSE(a.temporary);
        found = found || (a.address == ip("10.5.0.10") && a.prefixLength == 24);
    }
    EXPECT_TRUE(found);
}

// stableGlobalIPv6 passes over temporary, deprecated and fd00 addresses. Once a default route
// exists, it looks only on that route's interface.
TEST_F(KernelTables, StableGlobalAddressIsOnTheDefaultRoutesInterface) {
    link("d0");
    link("d1");
    // Before any route: any interface's stable global address will do.
    sh("ip -6 addr add 2001:db8:6::10/64 dev d1 nodad");
    // No default route yet, so the one stable global address, on d1, is chosen.
    EXPECT_EQ(textOf(stableGlobalIPv6()), "2001:db8:6::10");
    // Newer addresses come first in the kernel's list: the temporary and the deprecated one
    // stand before the stable one.
    sh("sysctl -qw net.ipv6.conf.d0.use_tempaddr=2");
    sh("ip -6 addr add 2001:db8:5::10/64 dev d0 nodad mngtmpaddr");
    sh("ip -6 addr add 2001:db8:5::99/64 dev d0 nodad preferred_lft 0");
    sh("ip -6 addr add fd00:5::1/64 dev d0 nodad");
    sh("ip -6 route add default via 2001:db8:5::1 dev d0");
    EXPECT_EQ(textOf(stableGlobalIPv6()), "2001:db8:5::10");
    // The default route's interface holds no stable address: none is taken from elsewhere.
    sh("ip -6 addr del 2001:db8:5::10/64 dev d0");
    // 2001:db8:6::10 is still on d1, but with the default route on d0 the result is none.
    EXPECT_EQ(textOf(stableGlobalIPv6()), "(none)");
}

// localAddressTowards gives the source address routing picks for a peer. A peer inside a
// configured prefix gets that interface's address. A loopback peer gets itself. Peers with no
// route, the unspecified address, and link-local peers with no interface get none.
TEST_F(KernelTables, LocalAddressTowardsAPeerFollowsTheRoute) {
    link("d0");
    link("d1");
    sh("ip -6 addr add 2001:db8:5::10/64 dev d0 nodad");
    sh("ip -6 addr add 2001:db8:6::10/64 dev d1 nodad");
    sh("ip -4 addr add 10.6.0.10/24 dev d1");
    struct Case {
        const char* peer;
        const char* local;
    } cases[] = {
        {"2001:db8:6::1", "2001:db8:6::10"},
        {"2001:db8:5::77", "2001:db8:5::10"},
        {"10.6.0.1", "10.6.0.10"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"2001:db8:99::1", "(none)"}, // no route
        {"192.0.2.1", "(none)"},
        {"::", "(none)"},
        {"fe80::1", "(none)"}, // a link-local peer needs an interface
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(textOf(localAddressTowards(ip(c.peer))), c.local);
    }
    sh("ip -6 route add default via 2001:db8:5::1 dev d0");
    // Once the default route via d0 exists, the peer that had no route before gets d0's address.
    EXPECT_EQ(textOf(localAddressTowards(ip("2001:db8:99::1"))), "2001:db8:5::10");
}

// chooseStableGlobal(list, defaultInterface) is the rule without the kernel. The unusable list
// holds one entry of each kind that is skipped. With a nonzero default interface, only that
// interface counts: on 2 the first usable entry is 2001:db8::1, ahead of 2001:db8::2. If that
// interface has no usable entry, nothing is taken elsewhere. With 0, the first usable entry
// anywhere wins, here 2a00:1::1.
TEST(ChooseStableGlobal, SkipsWhatAGatewayWouldRefuseOrWhatChanges) {
    auto entry = [](const char* text, int index) {
        InterfaceAddress a;
        a.address = ip(text);
        a.prefixLength = 64;
        a.interfaceIndex = index;
        return a;
    };
    InterfaceAddress temporary = entry("2001:db8::aaaa", 2);
    temporary.temporary = true;
    InterfaceAddress deprecated = entry("2001:db8::bbbb", 2);
    deprecated.deprecated = true;
    InterfaceAddress tentative = entry("2001:db8::cccc", 2);
    tentative.tentative = true;
    InterfaceAddress duplicate = entry("2001:db8::dddd", 2);
    duplicate.duplicate = true;
    const InterfaceAddress linkLocal = entry("fe80::1", 2), unique = entry("fd00::1", 2),
                           mapped = entry("10.0.0.1", 2), loopback = entry("::1", 1),
                           multicast = entry("ff02::1", 2), stableOn2 = entry("2001:db8::1", 2),
                           stableOn3 = entry("2a00:1::1", 3), secondOn2 = entry("2001:db8::2", 2);
    const std::vector<InterfaceAddress> unusable = {temporary, deprecated, tentative, duplicate, linkLocal,
                                                    unique,    mapped,     loopback,  multicast};
    // The usable entries are appended after the unusable ones, so a right answer is never the
    // list's first entry.
    auto with = [&unusable](std::initializer_list<InterfaceAddress> more) {
        std::vector<InterfaceAddress> list = unusable;
        list.insert(list.end(), more);
        return list;
    };
    struct Case {
        std::vector<InterfaceAddress> list;
        int defaultInterface;
        const char* chosen;
    } cases[] = {
        {unusable, 0, "(none)"},
        {unusable, 2, "(none)"},
        {with({stableOn3, stableOn2, secondOn2}), 2, "2001:db8::1"},
        {with({stableOn3, stableOn2, secondOn2}), 0, "2a00:1::1"},
        {with({stableOn3, stableOn2}), 3, "2a00:1::1"},
        {with({stableOn3}), 2, "(none)"},
        {{}, 0, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chosen << " on " << c.defaultInterface);
        EXPECT_EQ(textOf(chooseStableGlobal(c.list, c.defaultInterface)), c.chosen);
    }
}

// Netlink messages made by hand, as the kernel lays them out.
class Messages {
public:
    // Starts a message of `type` whose fixed header is `body`.
    template <class Body> Messages& message(std::uint16_t type, const Body& body) {
        // start_ marks where the current message begins, so finish and claim can rewrite its
        // length as more is appended.
        start_ = bytes_.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        // nlmsg_len stays 0 until finish writes it.
        append(&h, sizeof h);
        append(&body, sizeof body);
        // The length covers start_ to the padded end. For example, a 16-byte nlmsghdr plus a
        // 12-byte rtmsg gives 28.
        return finish();
    }
    template <class Value> Messages& attribute(std::uint16_t type, const Value& value) {
        return attribute(type, &value, sizeof value);
    }
    Messages& attribute(std::uint16_t type, const void* data, std::size_t length) {
        rtattr a{};
        // RTA_LENGTH adds the 4-byte rtattr header to the payload, so a 16-byte address gives 20
        // and a uint32 gives 8. Padding after the payload counts in the message length but not in
        // rta_len.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        a.rta_type = type;
        append(&a, sizeof a);
        append(data, length);
        return finish();
    }
    // Appends bytes with no rtattr header but still grows the current message. The damage cases
    // use this to plant malformed attributes.
    Messages& raw(const void* data, std::size_t length) {
        append(data, length);
        return finish();
    }
    // The NLMSG_DONE body is an int, 4 bytes. start_ then moves past it, so the DONE message is no
    // longer the current one.
    Messages& done() {
        message(NLMSG_DONE, 0);
        start_ = bytes_.size();
        return *this;
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    // Sets the current message's length field to `length`.
    Messages& claim(std::uint32_t length) {
        std::memcpy(bytes_.data() + start_, &length, sizeof length);
        return *this;
    }

private:
    // Zero bytes pad each piece up to NLMSG_ALIGN, a multiple of 4; for example, 6 bytes become 8.
    void append(const void* data, std::size_t length) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + length);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }
    Messages& finish() { return claim(static_cast<std::uint32_t>(bytes_.size() - start_)); }

    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
};

// rtm_dst_len stays 0, which marks a route to every destination: a default route.
rtmsg defaultRoute(unsigned char family) {
    rtmsg m{};
    m.rtm_family = family;
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_type = RTN_UNICAST;
    return m;
}

// An IPv6 address's 16 bytes, used as attribute payload.
std::array<std::uint8_t, 16> v6(const char* text) {
    return ip(text).bytes();
}

// readDefaultRoutes must keep three routes. The first keeps its own gateway, interface and metric.
// The multipath route counts through its live hop, 2001:db8::2 on interface 21, with metric 0
// since none was given. The route whose gateway has the wrong length keeps interface 9 but no
// gateway. preferredDefaultRoute picks routes[1], whose metric 0 is the lowest, and gives nullptr
// for an empty list.
TEST(ReadDefaultRoutes, ReadsWhatTheKernelWritesAndStopsAtDamage) {
    const std::uint32_t oif = 7, metric = 300, table = RT_TABLE_MAIN;
    Messages m;
    m.message(RTM_NEWROUTE, defaultRoute(AF_INET6))
        .attribute(RTA_TABLE, table)
        .attribute(RTA_GATEWAY, v6("fe80::1"))
        .attribute(RTA_OIF, oif)
        .attribute(RTA_PRIORITY, metric);
    // A multipath route: its first next hop is dead, the second one counts.
    std::vector<std::uint8_t> hops;
    for (int i = 0; i < 2; ++i) {
        rtnexthop hop{};
        // RTNH_LENGTH adds the 8-byte rtnexthop to RTA_LENGTH(16) = 20, giving 28, so rtnh_len
        // covers the hop and its gateway attribute.
        hop.rtnh_len = RTNH_LENGTH(RTA_LENGTH(16));
        hop.rtnh_flags = i == 0 ? RTNH_F_DEAD : 0;
        hop.rtnh_ifindex = 20 + i;
        rtattr gateway{};
        gateway.rta_len = RTA_LENGTH(16);
        gateway.rta_type = RTA_GATEWAY;
        auto address = v6(i == 0 ? "2001:db8::1" : "2001:db8::2");
        const auto* p = reinterpret_cast<const std::uint8_t*>(&hop);
        hops.insert(hops.end(), p, p + sizeof hop);
        p = reinterpret_cast<const std::uint8_t*>(&gateway);
        hops.insert(hops.end(), p, p + sizeof gateway);
        hops.insert(hops.end(), address.begin(), address.end());
    }
    // Both hops, 56 bytes in all, form one RTA_MULTIPATH payload.
    m.message(RTM_NEWROUTE, defaultRoute(AF_INET6)).attribute(RTA_MULTIPATH, hops.data(), hops.size());
    // Left out: another table by attribute, a route to a prefix, an IPv4 route, a gateway of the
    // wrong length (kept as a route without one).
    const std::uint32_t other = 100;
    m.message(RTM_NEWROUTE, defaultRoute(AF_INET6)).attribute(RTA_TABLE, other).attribute(RTA_OIF, oif);
    rtmsg prefix = defaultRoute(AF_INET6);
    prefix.rtm_dst_len = 64;
    m.message(RTM_NEWROUTE, prefix).attribute(RTA_OIF, oif);
    m.message(RTM_NEWROUTE, defaultRoute(AF_INET)).attribute(RTA_OIF, oif);
    const std::uint32_t four = 0x01020304, oif9 = 9;
    // A 4-byte gateway is the wrong length for an IPv6 route.
    m.message(RTM_NEWROUTE, defaultRoute(AF_INET6)).attribute(RTA_GATEWAY, four).attribute(RTA_OIF, oif9);
    m.done();
    // Nothing after the end is read.
    m.message(RTM_NEWROUTE, defaultRoute(AF_INET6)).attribute(RTA_OIF, oif);

    std::vector<std::uint8_t>& bytes = m.bytes();
    // Only the bytes up to NLMSG_DONE produce routes; the route placed after it must not appear.
    std::vector<DefaultRoute> routes = readDefaultRoutes(bytes.data(), bytes.size(), AF_INET6);
    ASSERT_EQ(routes.size(), 3U);
    EXPECT_EQ(textOf(routes[0].gateway), "fe80::1");
    EXPECT_EQ(routes[0].interfaceIndex, 7);
    EXPECT_EQ(routes[0].metric, 300U);
    EXPECT_EQ(textOf(routes[1].gateway), "2001:db8::2");
    EXPECT_EQ(routes[1].interfaceIndex, 21);
    EXPECT_EQ(routes[1].metric, 0U);
    EXPECT_FALSE(routes[2].gateway);
    EXPECT_EQ(routes[2].interfaceIndex, 9);
    EXPECT_EQ(preferredDefaultRoute(routes), &routes[1]);
    EXPECT_EQ(preferredDefaultRoute({}), nullptr);

    // Every cut of the bytes reads the whole messages before the cut and nothing beyond.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        // Every prefix of the stream is read, from empty to whole. A cut inside a message may drop
        // routes but never adds any beyond the full read's count.
        std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_LE(readDefaultRoutes(head.data(), head.size(), AF_INET6).size(), routes.size());
    }
}

// The 32-bit IFA_FLAGS attribute overrides the header's ifa_flags. IFA_LOCAL is taken over
// IFA_ADDRESS. A 4-byte address in an AF_INET6 message is skipped. IFA_F_SECONDARY on IPv4 is not
// reported as temporary.
TEST(ReadInterfaceAddresses, TakesTheLocalAddressAndTheFullFlags) {
    ifaddrmsg header{};
    header.ifa_family = AF_INET6;
    header.ifa_prefixlen = 64;
    header.ifa_index = 3;
    header.ifa_flags = IFA_F_TEMPORARY;
    Messages m;
    // IFA_FLAGS overrides the 8 bits of the header.
    const std::uint32_t deprecated = IFA_F_DEPRECATED | IFA_F_MANAGETEMPADDR;
    // The header says temporary, but the attribute gives deprecated and managetempaddr, so the
    // result is deprecated and not temporary.
    m.message(RTM_NEWADDR, header).attribute(IFA_ADDRESS, v6("2001:db8::5")).attribute(IFA_FLAGS, deprecated);
    // Point to point: IFA_ADDRESS is the peer, IFA_LOCAL ours, in either order.
    header.ifa_flags = IFA_F_TENTATIVE | IFA_F_DADFAILED;
    // This message has no IFA_FLAGS, so the header's tentative and DAD-failed bits are read as
    // tentative and duplicate.
    m.message(RTM_NEWADDR, header)
        .attribute(IFA_ADDRESS, v6("2001:db8::99"))
        .attribute(IFA_LOCAL, v6("2001:db8::6"));
    // No address of the right length: left out.
    const std::uint8_t four[4] = {10, 0, 0, 1};
    m.message(RTM_NEWADDR, header).attribute(IFA_ADDRESS, four);
    ifaddrmsg v4{};
    v4.ifa_family = AF_INET;
    v4.ifa_prefixlen = 24;
    v4.ifa_flags = IFA_F_SECONDARY;
    // The same four bytes, now as IFA_LOCAL in an AF_INET message, are kept by the AF_INET read.
    m.message(RTM_NEWADDR, v4).attribute(IFA_LOCAL, four);

    std::vector<std::uint8_t>& bytes = m.bytes();
    std::vector<InterfaceAddress> six = readInterfaceAddresses(bytes.data(), bytes.size(), AF_INET6);
    ASSERT_EQ(six.size(), 2U);
    EXPECT_EQ(six[0].address.text(), "2001:db8::5");
    EXPECT_TRUE(six[0].deprecated);
    EXPECT_FALSE(six[0].temporary);
    EXPECT_EQ(six[0].prefixLength, 64);
    EXPECT_EQ(six[0].interfaceIndex, 3);
    EXPECT_EQ(six[1].address.text(), "2001:db8::6");
    EXPECT_TRUE(six[1].tentative && six[1].duplicate);
    // Reading the same stream for AF_INET returns only the one IPv4 message.
    std::vector<InterfaceAddress> four4 = readInterfaceAddresses(bytes.data(), bytes.size(), AF_INET);
    ASSERT_EQ(four4.size(), 1U);
    EXPECT_EQ(four4[0].address.text(), "10.0.0.1");
    EXPECT_FALSE(four4[0].temporary);
}

// Two valid address messages are built, then each case damages the second one.
TEST(ReadNetlink, LengthsThatDoNotFitEndTheWalk) {
    ifaddrmsg header{};
    header.ifa_family = AF_INET6;
    struct Case {
        const char* what;
        std::function<void(Messages&)> damage;
        std::size_t read;
    };
    // A bad length on the second message ends the walk after the first, so 1 is read. In the "body
    // cut short" case, NLMSG_HDRLEN + 4 = 20 is less than 16 + 8 for header and ifaddrmsg. A bad
    // attribute goes after the second message's valid address, so that message still counts and 2
    // are read.
    const Case cases[] = {
        {"message longer than the bytes", [](Messages& m) { m.claim(4096); }, 1},
        {"message shorter than its header", [](Messages& m) { m.claim(8); }, 1},
        {"message of length 0", [](Messages& m) { m.claim(0); }, 1},
        {"attribute longer than its message",
         [](Messages& m) {
             // rta_len 0xfff0 runs far beyond the end of its message.
             const std::uint16_t huge[2] = {0xfff0, IFA_ADDRESS};
             m.raw(huge, sizeof huge);
         },
         2},
        {"attribute shorter than its header",
         [](Messages& m) {
             // rta_len 2 is shorter than the 4-byte rtattr header.
             const std::uint16_t tiny[2] = {2, IFA_ADDRESS};
             m.raw(tiny, sizeof tiny);
         },
         2},
        {"body cut short", [](Messages& m) { m.claim(NLMSG_HDRLEN + 4); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages m;
        m.message(RTM_NEWADDR, header).attribute(IFA_ADDRESS, v6("2001:db8::1"));
        m.message(RTM_NEWADDR, header).attribute(IFA_ADDRESS, v6("2001:db8::2"));
        c.damage(m);
        std::vector<std::uint8_t>& bytes = m.bytes();
        std::vector<InterfaceAddress> read = readInterfaceAddresses(bytes.data(), bytes.size(), AF_INET6);
        EXPECT_EQ(read.size(), c.read);
        // The same bytes one off their alignment read alike.
        std::vector<std::uint8_t> shifted(bytes.size() + 1);
        // Copying to offset 1 puts every header at an odd address. The reader must give the same
        // count without relying on aligned access.
        std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
        EXPECT_EQ(readInterfaceAddresses(shifted.data() + 1, bytes.size(), AF_INET6).size(), c.read);
    }
}

} // namespace
