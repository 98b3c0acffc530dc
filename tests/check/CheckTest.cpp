// SPDX-License-Identifier: MIT
#include "check/AddressClass.h"
#include "check/Finding.h"
#include "check/Reachability.h"
#include "support/FakeGateway.h"
#include "upnp/UPnPDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using Info = UPnPRouter::PortMapInfo;

namespace {

// Parses a dotted IPv4 literal into the 32-bit value the check code works with; callers pass only
// text that parses.
std::uint32_t ip(const char* text) {
    return *parseIPv4(text);
}

// Reduces findings to their kinds, in order, so that whole results can be compared against
// expected lists.
std::vector<Finding::Kind> kinds(const std::vector<Finding>& list) {
    std::vector<Finding::Kind> k;
    for (const Finding& f : list)
        k.push_back(f.kind);
    return k;
}

// A socket of `type` bound to `address` (IPv4 or IPv6 text) and `port` 0; returns its port.
class BoundSocket {
public:
    // Picks IPv6 when the text has a ':'. Binding to port 0 lets the kernel choose a free port,
    // which getsockname reads back and ntohs converts to host order.
    BoundSocket(int type, const std::string& address) {
        bool v6 = address.find(':') != std::string::npos;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
        // Only stream sockets listen, so they show up as listeners; datagram sockets are only
        // bound.
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(fd_, 1), 0);
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    ~BoundSocket() { close(fd_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Loads the device description from the fake gateway's location, gives the device up to the router
// through release, and initialises the router before returning it.
std::unique_ptr<UPnPRouter> routerFor(FakeGateway& gw) {
    auto device = std::make_unique<UPnPDevice>();
    device->load(gw.location().c_str());
    auto router = std::make_unique<UPnPRouter>(device.release());
    router->init();
    return router;
}

// One WANIPConnection:1 service that answers GetStatusInfo with `status`.
struct Gateway : FakeGateway {
    // Describes one WANIPConnection service at ipPath and sets the external address and connection
    // status that it reports.
    explicit Gateway(const std::string& external, const std::string& status = "Connected") {
        setDescription(description({service(ipType, ipPath)}));
        setExternalIP(ipPath, external);
        setConnectionStatus(ipPath, status);
    }
};

} // namespace

TEST(AddressClass, Ranges) {
    const std::pair<const char*, AddressClass> cases[] = {
        {"8.8.8.8", AddressClass::global},
        {"11.22.33.44", AddressClass::global},
        {"0.0.0.0", AddressClass::unspecified},
        {"0.1.2.3", AddressClass::reserved},
        {"10.0.0.1", AddressClass::privateUse},
        {"10.255.255.255", AddressClass::privateUse},
        {"172.15.255.255", AddressClass::global},
        {"172.16.0.1", AddressClass::privateUse},
        {"172.31.255.255", AddressClass::privateUse},
        {"172.32.0.0", AddressClass::global},
        {"192.168.1.1", AddressClass::privateUse},
        {"192.169.0.1", AddressClass::global},
        {"100.63.255.255", AddressClass::global},
        {"100.64.1.2", AddressClass::shared},
        {"100.127.255.255", AddressClass::shared},
        {"100.128.0.0", AddressClass::global},
        {"127.0.0.1", AddressClass::loopback},
        {"169.254.10.20", AddressClass::linkLocal},
        {"192.0.0.9", AddressClass::reserved},
        {"192.0.2.1", AddressClass::reserved},
        {"198.18.0.1", AddressClass::reserved},
        {"198.19.255.1", AddressClass::reserved},
        {"198.20.0.1", AddressClass::global},
        {"198.51.100.7", AddressClass::reserved},
        {"203.0.113.5", AddressClass::reserved},
        {"224.0.0.251", AddressClass::reserved},
        {"255.255.255.255", AddressClass::reserved},
        {" 100.64.0.1 ", AddressClass::shared},
        {"", AddressClass::invalid},
        {"1.2.3", AddressClass::invalid},
        {"256.1.1.1", AddressClass::invalid},
        {"fe80::1", AddressClass::invalid},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(classifyIPv4(text), kind) << '"' << text << '"';
}

TEST(Reachability, RouterFindingsFromExternalAddresses) {
    const std::pair<const char*, std::vector<Finding::Kind>> cases[] = {
        {"11.22.33.44", {}},
        {"", {Finding::noExternalAddress}},
        {"0.0.0.0", {Finding::noExternalAddress}},
        {"192.168.178.20", {Finding::privateAddress}},
        {"100.64.1.2", {Finding::sharedAddress}},
        {"169.254.3.4", {Finding::linkLocalAddress}},
        {"127.0.0.1", {Finding::loopbackAddress}},
        {"203.0.113.9", {Finding::reservedAddress}},
        {"not an address", {Finding::unreadableAddress}},
        {"<b>x</b>", {Finding::unreadableAddress}},
        // One finding per address of a router with two connection services.
        {"11.22.33.44,10.1.1.1", {Finding::privateAddress}},
        {"10.1.1.1,10.1.1.1", {Finding::privateAddress}},
        {"100.64.0.9, 0.0.0.0", {Finding::sharedAddress, Finding::noExternalAddress}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(kinds(Reachability::routerFindings(text)), expected) << '"' << text << '"';
        // An address to print is one no finding calls missing.
        const bool none = std::find(expected.begin(), expected.end(), Finding::noExternalAddress) != expected.end();
        EXPECT_EQ(Reachability::hasExternalAddress(text), !none || std::string(text).find(',') != std::string::npos)
            << '"' << text << '"';
    }
    // The sentence names the address and mentions carrier-grade NAT.
    std::vector<Finding> cgn = Reachability::routerFindings("100.64.1.2");
    EXPECT_NE(cgn.at(0).text().find("100.64.1.2"), std::string::npos);
    EXPECT_NE(cgn.at(0).text().find("carrier-grade NAT"), std::string::npos);
    // A gateway's text reaches a sentence without markup and cut short.
    EXPECT_EQ(Reachability::routerFindings("<b>x</b>").at(0).args, std::vector<std::string>{"?b?x?/b?"});
    UPnPRouter::StatusInfo status;
    // A status of 100 'z' characters is cut to 64 and followed by "...".
    status.connectionStatus = std::string(100, 'z').c_str();
    EXPECT_EQ(Reachability::statusFindings(status).at(0).args.at(0), std::string(64, 'z') + "...");
}

TEST(Finding, EveryKindHasItsOwnSentenceAndName) {
    std::vector<std::string> names;
    // Each kind, filled with four arguments, must leave no "{" placeholder, and every name must be
    // distinct.
    for (int k = Finding::noExternalAddress; k <= Finding::keptDisabled; ++k) {
        Finding f{static_cast<Finding::Kind>(k), {"A", "B", "C", "D"}};
        EXPECT_EQ(f.text().find('{'), std::string::npos) << f.name();
        EXPECT_EQ(std::count(names.begin(), names.end(), f.name()), 0) << f.name();
        names.push_back(f.name());
        // Honest about what can be known: no sentence promises reachability.
        EXPECT_EQ(f.text().find("is reachable"), std::string::npos) << f.name();
    }
    // {n} takes the nth argument counting from 1, and a placeholder with no argument becomes
    // empty.
    EXPECT_EQ(Finding::fill("{2} then {1}, {3}", {"a", "b"}), "b then a, ");
}

TEST(LocalSockets, ParsesTheKernelTables) {
    LocalSockets s;
    // Protocol 0 with four-part addresses: the header row and the garbage row are skipped, and of
    // the other three rows only the 8080 and 22 listeners are kept, since the port 80 row is a
    // connection.
    s.parse(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1 1\n"
        "   1: 0200000A:0050 0300000A:D431 01 00000000:00000000 00:00000000 00000000  1000 0 2 1\n"
        "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 3 1\n"
        "   3: garbage\n",
        0, false);
    s.parse("  sl  local_address                         remote_address                        st\n"
            "   0: 0000000000000000FFFF00000200000A:0035 00000000000000000000000000000000:0000 07 0\n"
            "   1: 00000000000000000000000001000000:0036 00000000000000000000000000000000:0000 07 0\n",
            1, true);
    ASSERT_EQ(s.entries().size(), 4u);
    EXPECT_EQ(s.entries()[0].port, 8080);
    EXPECT_EQ(s.entries()[1].port, 22);

    // find(protocol, port, address) reports open for a listener on the any-address or on that
    // exact address. A listener on another specific address is not open but appears in elsewhere,
    // with IPv6 addresses in brackets.
    EXPECT_TRUE(s.find(0, 22, ip("10.0.0.2")).open); // any-address
    LocalSockets::Match loop = s.find(0, 8080, ip("10.0.0.2"));
    EXPECT_FALSE(loop.open);
    EXPECT_EQ(loop.elsewhere, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(s.find(0, 8080, ip("127.0.0.1")).open);
    EXPECT_FALSE(s.find(0, 80, ip("10.0.0.2")).open); // port 80 is a connection, not a listener
    EXPECT_TRUE(s.find(1, 53, ip("10.0.0.2")).open);  // IPv4-mapped
    EXPECT_FALSE(s.find(1, 53, ip("10.0.0.3")).open);
    EXPECT_EQ(s.find(1, 54, ip("10.0.0.2")).elsewhere, std::vector<std::string>{"[::1]"});
}

// Real sockets in the test's own namespace, read back from the kernel.
TEST(LocalSockets, SeesRealListenersAndBoundSockets) {
    const struct {
        int type;
        const char* address;
        int protocol;
    } cases[] = {{SOCK_STREAM, "127.0.0.1", 0}, {SOCK_DGRAM, "127.0.0.1", 1}, {SOCK_STREAM, "::", 0},
                 {SOCK_DGRAM, "::", 1},         {SOCK_STREAM, "::1", 0},      {SOCK_DGRAM, "0.0.0.0", 1}};
    for (const auto& c : cases) {
        BoundSocket socket(c.type, c.address);
        LocalSockets s;
        ASSERT_TRUE(s.read());
        LocalSockets::Match m = s.find(c.protocol, socket.port(), ip("127.0.0.1"));
        if (std::string(c.address) == "::1") {
            EXPECT_FALSE(m.open);
            EXPECT_EQ(m.elsewhere, std::vector<std::string>{"[::1]"});
        } else {
            EXPECT_TRUE(m.open) << c.address << " " << c.protocol;
        }
        // The other protocol on the same port is not open.
        EXPECT_FALSE(s.find(1 - c.protocol, socket.port(), ip("127.0.0.1")).open) << c.address;
    }
}

TEST(Reachability, MappingToThisComputer) {
    // The Read flags say which tables are known; when socketsRead is cleared further down, no
    // listener finding is made.
    LocalView view;
    view.networkRead = view.socketsRead = view.neighboursRead = true;
    view.network.add({ip("10.0.0.2"), 24, "eth0"});
    view.network.add({ip("127.0.0.1"), 8, "lo"});
    view.sockets.parse("head\n 0: 00000000:0050 00000000:0000 0A\n 1: 0100007F:1F90 00000000:0000 0A\n", 0,
                       false);
    view.sockets.parse("head\n 0: 0200000A:0035 00000000:0000 07\n", 1, false);
    // Leases of 600 and 60 count as ending soon, while 601 and 0 do not. When several findings
    // apply, they come in the order disabled, lease, remote host, listener.
    const struct {
        Info mapping;
        std::vector<Finding::Kind> expected;
    } cases[] = {
        {Info("web", "", 80, "10.0.0.2", 80, 0, 0, true), {}},
        {Info("dns", "", 53, "10.0.0.2", 53, 1, 0, true), {}},
        {Info("none", "", 81, "10.0.0.2", 81, 0, 0, true), {Finding::nothingListening}},
        {Info("udp", "", 80, "10.0.0.2", 80, 1, 0, true), {Finding::nothingListening}},
        {Info("lo", "", 8080, "10.0.0.2", 8080, 0, 0, true), {Finding::otherAddressOnly}},
        {Info("off", "", 80, "10.0.0.2", 80, 0, 0, false), {Finding::disabled}},
        {Info("short", "", 80, "10.0.0.2", 80, 0, 600, true), {Finding::leaseEnding}},
        {Info("long", "", 80, "10.0.0.2", 80, 0, 601, true), {}},
        {Info("one", "11.1.1.1", 80, "10.0.0.2", 80, 0, 0, true), {Finding::oneRemoteHost}},
        {Info("all", "11.1.1.1", 81, "10.0.0.2", 81, 0, 60, false),
         {Finding::disabled, Finding::leaseEnding, Finding::oneRemoteHost, Finding::nothingListening}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kinds(Reachability::mappingFindings(c.mapping, "10.0.0.2", view)), c.expected)
            << c.mapping.description.c_str();
    }
    // The arguments are the protocol name, the port, the address that is listened on and the
    // mapping's host.
    Finding lo = Reachability::mappingFindings(cases[4].mapping, "10.0.0.2", view).at(0);
    EXPECT_EQ(lo.args, (std::vector<std::string>{"TCP", "8080", "127.0.0.1", "10.0.0.2"}));
    // Without a socket table nothing is said about listeners.
    view.socketsRead = false;
    EXPECT_TRUE(Reachability::mappingFindings(cases[2].mapping, "10.0.0.2", view).empty());
}

TEST(Reachability, MappingToAnotherHost) {
    LocalView view;
    view.networkRead = view.socketsRead = view.neighboursRead = true;
    view.network.add({ip("10.0.0.2"), 24, "eth0"});
    view.network.add({ip("192.168.9.5"), 24, "eth1"});
    view.neighbours.set(ip("10.0.0.7"), NeighbourTable::State::answered);
    view.neighbours.set(ip("10.0.0.8"), NeighbourTable::State::failed);
    view.neighbours.set(ip("10.0.0.9"), NeighbourTable::State::other);
    const std::pair<const char*, std::vector<Finding::Kind>> cases[] = {
        {"10.0.0.7", {}},
        {"10.0.0.8", {Finding::hostNotAnswering}},
        {"10.0.0.9", {}},
        {"10.0.0.10", {Finding::hostNotSeen}},
        // On this computer's other network, not the one towards the router.
        {"192.168.9.7", {Finding::outsideSubnet}},
        {"172.20.0.1", {Finding::outsideSubnet}},
        {"not an address", {}},
    };
    for (const auto& [host, expected] : cases) {
        Info m("m", "", 80, host, 80, 0, 0, true);
        EXPECT_EQ(kinds(Reachability::mappingFindings(m, "10.0.0.2", view)), expected) << host;
    }
    Info outside("m", "", 80, "172.20.0.1", 80, 0, 0, true);
    // The arguments are the host and the router-facing subnet in prefix form.
    EXPECT_EQ(Reachability::mappingFindings(outside, "10.0.0.2", view).at(0).args,
              (std::vector<std::string>{"172.20.0.1", "10.0.0.0/24"}));
    // The router's network unknown: no subnet or neighbour finding.
    EXPECT_TRUE(Reachability::mappingFindings(outside, "", view).empty());
    // A router-facing address on the loopback network also gives no finding.
    view.network.add({ip("127.0.0.1"), 8, "lo"});
    EXPECT_TRUE(Reachability::mappingFindings(outside, "127.0.0.1", view).empty());
    // Without a neighbour table, a host on the subnet that has not been seen draws no finding.
    view.neighboursRead = false;
    EXPECT_TRUE(
        Reachability::mappingFindings(Info("m", "", 80, "10.0.0.10", 80, 0, 0, true), "10.0.0.2", view)
            .empty());
}

// The kernel's own neighbour table, on a veth pair in the test's namespace.
TEST(NeighbourTable, ReadsTheKernelTable) {
    if (std::system(
            "ip link add vchk0 type veth peer name vchk1 2>/dev/null && ip addr add 10.9.0.1/24 dev vchk0 && "
            "ip link set vchk0 up && ip link set vchk1 up && "
            "ip neigh replace 10.9.0.8 lladdr 02:00:00:00:00:08 dev vchk0 nud reachable") != 0)
        GTEST_SKIP() << "cannot make a veth pair in this namespace";
    // A datagram to an address nobody holds leaves an unanswered entry.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.9.0.7", &to.sin_addr);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);

    NeighbourTable table;
    ASSERT_TRUE(table.read());
    ASSERT_NE(table.find(ip("10.9.0.8")), nullptr);
    EXPECT_EQ(*table.find(ip("10.9.0.8")), NeighbourTable::State::answered);
    ASSERT_NE(table.find(ip("10.9.0.7")), nullptr);
    EXPECT_EQ(*table.find(ip("10.9.0.7")), NeighbourTable::State::failed);
    // An address that was never contacted has no entry at all.
    EXPECT_EQ(table.find(ip("10.9.0.9")), nullptr);

    LocalView view = LocalView::read();
    EXPECT_EQ(
        kinds(Reachability::mappingFindings(Info("m", "", 1, "10.9.0.9", 1, 0, 0, true), "10.9.0.1", view)),
        std::vector<Finding::Kind>{Finding::hostNotSeen});
    EXPECT_TRUE(
        Reachability::mappingFindings(Info("m", "", 1, "10.9.0.8", 1, 0, 0, true), "10.9.0.1", view).empty());
}

TEST(Reachability, RouterChecksAgainstGateways) {
    // Without the status flag checkRouter never sends GetStatusInfo, and with it the action is
    // sent exactly once. A status other than "Connected" gives notConnected, which also takes the
    // place of noExternalAddress when the address is empty.
    const struct {
        const char* external;
        const char* status;
        std::vector<Finding::Kind> withoutStatus;
        std::vector<Finding::Kind> withStatus;
    } cases[] = {
        {"11.22.33.44", "Connected", {}, {}},
        {"100.64.7.8", "Connected", {Finding::sharedAddress}, {Finding::sharedAddress}},
        {"192.168.178.2", "Connected", {Finding::privateAddress}, {Finding::privateAddress}},
        {"0.0.0.0", "Connected", {Finding::noExternalAddress}, {Finding::noExternalAddress}},
        {"", "Disconnected", {Finding::noExternalAddress}, {Finding::notConnected}},
        {"11.22.33.44", "Connecting", {}, {Finding::notConnected}},
    };
    for (const auto& c : cases) {
        Gateway gw(c.external, c.status);
        auto router = routerFor(gw);
        EXPECT_EQ(kinds(Reachability::checkRouter(*router, false)), c.withoutStatus) << c.external;
        EXPECT_EQ(gw.countAction("GetStatusInfo"), 0);
        auto asked = Reachability::checkRouter(*router, true);
        EXPECT_EQ(kinds(asked), c.withStatus) << c.external << " " << c.status;
        EXPECT_EQ(gw.countAction("GetStatusInfo"), 1);
        if (!asked.empty() && asked[0].kind == Finding::notConnected) {
            // The notConnected finding carries the gateway's status text as its only argument.
            EXPECT_EQ(asked[0].args, std::vector<std::string>{c.status});
        }
    }
}

TEST(Reachability, RouterThatDoesNotAnswerGivesNoFinding) {
    // Both queries fail, so the router gives no finding rather than guessing from an empty
    // address.
    Gateway gw("");
    gw.failAction(FakeGateway::ipPath, "GetExternalIPAddress", -1, 501);
    gw.failAction(FakeGateway::ipPath, "GetStatusInfo", -1, 401);
    auto router = routerFor(gw);
    EXPECT_TRUE(Reachability::checkRouter(*router, true).empty());
}

TEST(Reachability, AddCheckedAgainstWhatTheGatewayHolds) {
    Info asked("game", "", 27015, "10.0.0.2", 27015, 1, 0, true);
    const struct {
        const char* name;
        std::optional<FakeGateway::Mapping> held; // what the gateway keeps instead of the add
        std::vector<Finding::Kind> expected;
    } cases[] = {
        {"kept as asked", std::nullopt, {}},
        {"not kept", FakeGateway::Mapping{}, {Finding::notKept}},
        {"host rewritten",
         FakeGateway::Mapping{"", "27015", "UDP", "27015", "10.0.0.99", "1", "game", "0"},
         {Finding::hostRewritten}},
        {"port and state",
         FakeGateway::Mapping{"", "27015", "UDP", "1234", "10.0.0.2", "0", "game", "0"},
         {Finding::portRewritten, Finding::keptDisabled}},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        gw.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        if (c.held) {
            // An empty Mapping stores nothing, so the add is accepted and then found missing,
            // which gives notKept.
            if (!c.held->externalPort.empty())
                gw.addMapping(FakeGateway::ipPath, *c.held);
            // Says yes to the add and keeps what it had.
            gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
                if (r.action != "AddPortMapping")
                    return std::nullopt;
                return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, FakeGateway::ipType, {})};
            });
        }
        auto router = routerFor(gw);
        ASSERT_NE(router->addPortMap(asked), nullptr) << c.name;
        bool verified = false;
        // checkAdded reads the mapping back with one GetSpecificPortMappingEntry and sets verified
        // once the gateway answers. An internal port of 1234 with an enabled flag of "0" gives
        // both portRewritten and keptDisabled.
        auto found = Reachability::checkAdded(*router, asked, &verified);
        EXPECT_TRUE(verified) << c.name;
        EXPECT_EQ(kinds(found), c.expected) << c.name;
        EXPECT_EQ(gw.countAction("GetSpecificPortMappingEntry"), 1) << c.name;
        if (c.expected == std::vector<Finding::Kind>{Finding::hostRewritten}) {
            EXPECT_EQ(found[0].text(),
                      "The router accepted the port map but keeps it for 10.0.0.99 instead of 10.0.0.2.");
        }
    }
    // A gateway that says it holds no such mapping with 713 instead of 714 (as the saved
    // mappings' state reads it) did not keep it.
    FakeGateway forgetful;
    forgetful.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    // An error of 713 on the read-back counts as an answer: the mapping was not kept, and verified
    // becomes true.
    forgetful.failAction(FakeGateway::ipPath, "GetSpecificPortMappingEntry", -1, 713);
    bool verified713 = false;
    EXPECT_EQ(kinds(Reachability::checkAdded(*routerFor(forgetful), asked, &verified713)),
              std::vector<Finding::Kind>{Finding::notKept});
    EXPECT_TRUE(verified713);

    // A gateway that cannot say: nothing is claimed either way.
    FakeGateway mute;
    mute.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
    // An error of 401 gives no finding and resets verified from true to false.
    mute.failAction(FakeGateway::ipPath, "GetSpecificPortMappingEntry", -1, 401);
    auto router = routerFor(mute);
    bool verified = true;
    EXPECT_TRUE(Reachability::checkAdded(*router, asked, &verified).empty());
    EXPECT_FALSE(verified);
}
