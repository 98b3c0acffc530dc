// SPDX-License-Identifier: MIT
#include "net/IpAddress.h"
#include "net/Loopback.h"
#include "net/Socket.h"
#include "support/FakeGateway.h"
#include "support/ScriptedServer.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFirewall.h"
#include "upnp/UPnPService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vel;
using vel::test::FakeGateway;
using Args = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string firewallType = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
const std::string firewallPath = "/ctl/IP6FCtl";

FakeGateway::Reply fault(int code) {
    return {500, FakeGateway::soapFault(code)};
}

FakeGateway::Reply ok(const std::string& action, const Args& out) {
    return {200, FakeGateway::soapResponse(action, firewallType, out)};
}

// A gateway's pinhole table as the real ones keep it: the internal client must be this
// computer's address in the compressed text form, ports below 1024 and leases outside
// 1-86400 are refused, an unknown identifier is 402.
class PinholeTable {
public:
    // Only requests to the firewall control path are answered here; any other path, such as the
    // description's, gets nullopt.
    std::optional<FakeGateway::Reply> answer(const FakeGateway::Request& r) {
        if (r.path != firewallPath)
            return std::nullopt;
        // The mutex is held for the whole answer, so the forced replies and the pinhole map are
        // read and changed under one lock with set().
        std::lock_guard lock(mutex_);
        // A reply forced by set() wins over all the logic below for every call of that action, so
        // a forced AddPinhole neither checks its arguments nor adds a hole.
        if (auto it = replies_.find(r.action); it != replies_.end())
            return it->second;
        // atol reads text that is not a number as 0, which is refused; "86400" passes, while "0"
        // and "86401" do not.
        auto lease = [](const std::string& text) {
            long n = std::atol(text.c_str());
            return n >= 1 && n <= 86400;
        };
        // atoi reads a missing or non-numeric UniqueID as 0, which is never a key because
        // identifiers start at 7.
        auto known = [&]() { return holes_.count(std::atoi(r.arg("UniqueID").c_str())) != 0; };
        // The status always reports the firewall enabled and inbound pinholes allowed.
        if (r.action == "GetFirewallStatus")
            return ok(r.action, {{"FirewallEnabled", "1"}, {"InboundPinholeAllowed", "1"}});
        if (r.action == "AddPinhole") {
            // Only the exact text "2001:db8::1" is taken, so the client must send the compressed
            // lowercase form. The client and port check runs before the lease check, so a bad
            // client with a bad lease gets 606.
            if (r.arg("InternalClient") != "2001:db8::1" || std::atoi(r.arg("InternalPort").c_str()) < 1024)
                return fault(606);
            if (!lease(r.arg("LeaseTime")))
                return fault(402);
            // Only the key's presence is used. Identifiers go out as 7, 8, 9 and so on, and the
            // tests rely on the first being 7 and the second 8.
            holes_[next_] = 0;
            return ok(r.action, {{"UniqueID", std::to_string(next_++)}});
        }
        if (r.action == "UpdatePinhole")
            return !known() || !lease(r.arg("NewLeaseTime")) ? fault(402) : ok(r.action, {});
        if (r.action == "DeletePinhole") {
            if (!known())
                return fault(402);
            holes_.erase(std::atoi(r.arg("UniqueID").c_str()));
            return ok(r.action, {});
        }
        if (r.action == "GetPinholePackets")
            return known() ? ok(r.action, {{"PinholePackets", "4294967295"}}) : fault(402);
        if (r.action == "CheckPinholeWorking")
            return known() ? fault(709) : fault(402);
        if (r.action == "GetOutboundPinholeTimeout")
            return fault(501);
        // Any action not listed above gets 401.
        return fault(401);
    }
    // Every call of `action` gets `reply`.
    void set(const std::string& action, FakeGateway::Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[action] = std::move(reply);
    }

private:
    std::mutex mutex_;
    // The pinholes now open, keyed by identifier; the mapped value is never read.
    std::map<int, int> holes_;
    // The identifier the next AddPinhole hands out.
    int next_ = 7;
    // Forced replies by action name. Nothing removes an entry, so one stays for the rest of the
    // test.
    std::map<std::string, FakeGateway::Reply> replies_;
};

std::string descriptionWith(const std::vector<std::string>& services) {
    return FakeGateway::description(services);
}

// The fixture's gateway lists the IP connection service and the firewall service, and it offers
// every request to the table. The fixture also holds a UPnPFirewall bound to the firewall service
// found in the loaded description.
class Firewall : public ::testing::Test {
protected:
    void SetUp() override {
        // The description must be in place before load, which fetches it from the gateway's
        // location.
        gw.setDescription(descriptionWith({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                           FakeGateway::service(firewallType, firewallPath)}));
        gw.setHook([this](const FakeGateway::Request& r) { return table.answer(r); });
        device->load(gw.location().c_str());
        UPnPService* service = UPnPFirewall::findService(*device);
        // A fatal assertion in SetUp keeps the test body from running, so every body can use
        // firewall without a null check.
        ASSERT_NE(service, nullptr);
        firewall = std::make_unique<UPnPFirewall>(*service);
    }

    // The in-arguments of the last request, in order.
    Args lastArgs() const {
        // With no recorded request this gives empty Args, so comparisons fail plainly instead of
        // reading past the end.
        auto all = gw.requests();
        return all.empty() ? Args{} : all.back().args;
    }

    FakeGateway gw;
    PinholeTable table;
    std::unique_ptr<UPnPDevice> device = std::make_unique<UPnPDevice>();
    std::unique_ptr<UPnPFirewall> firewall;
    // One failure object is shared by all the calls in a test, and the tests check that a success
    // empties it.
    UPnPFailure failure;
};

// The other fields keep Pinhole's defaults. The tests expect these to send TCP (protocol 6) and a
// lease the table accepts.
UPnPFirewall::Pinhole pinhole(const std::string& client, int port = 5000) {
    UPnPFirewall::Pinhole p;
    p.internalClient = client;
    p.internalPort = port;
    return p;
}

} // namespace

// The lookup must find the firewall service at any device level and in a damaged description, and
// it must match the type exactly, version included.
TEST(FirewallService, IsFoundAnywhereBelowTheRootDevice) {
    const std::string fw = FakeGateway::service(firewallType, firewallPath);
    const std::string ip = FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath);
    std::string onRoot = descriptionWith({ip});
    // A zero-length replace inserts fw just before the first closing serviceList tag; this is the
    // case named root device.
    onRoot.replace(onRoot.find("</serviceList>"), 0, fw);
    struct Case {
        const char* where;
        std::string description;
        bool found;
    } cases[] = {
        {"WAN connection device", descriptionWith({ip, fw}), true},
        {"root device", onRoot, true},
        {"damaged description", FakeGateway::damagedDescription({ip, fw}), true},
        {"none", descriptionWith({ip}), false},
        {"version 2 type only",
         descriptionWith(
             {FakeGateway::service(firewallType.substr(0, firewallType.size() - 1) + "2", firewallPath)}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        FakeGateway gw;
        gw.setDescription(c.description);
        UPnPDevice device;
        device.load(gw.location().c_str());
        UPnPService* service = UPnPFirewall::findService(device);
        ASSERT_EQ(service != nullptr, c.found);
        if (service) {
            EXPECT_EQ(std::string(service->serviceType.c_str()), firewallType);
            // The control URL is expected to come back resolved against the gateway's base.
            EXPECT_EQ(std::string(service->controlURL.c_str()), gw.base() + firewallPath);
        }
    }
}

TEST_F(Firewall, ActionsSendTheServiceArgumentsWithAddressesInTheirCompressedForm) {
    UPnPFirewall::Pinhole p;
    // The addresses are upper-case and fully written out. They are expected to go out lowercase
    // and compressed: 2001:0DB8:0000:0000:0000:0000:0000:00FF becomes 2001:db8::ff.
    p.remoteHost = "2001:0DB8:0000:0000:0000:0000:0000:00FF";
    p.remotePort = 0;
    p.internalClient = "2001:DB8:0:0:0:0:0:1";
    p.internalPort = 5000;
    // The protocol goes as its IP protocol number: udp is 17 and tcp is 6.
    p.protocol = UPnPFirewall::udp;
    p.leaseTime = 86400;
    std::optional<int> id = firewall->addPinhole(p, failure);
    ASSERT_TRUE(id) << failure.text().c_str();
    EXPECT_FALSE(failure);
    EXPECT_EQ(*id, 7);
    auto requests = gw.requests();
    ASSERT_EQ(requests.size(), 2U); // the description, then the action
    EXPECT_EQ(requests.back().path, firewallPath);
    EXPECT_EQ(requests.back().soapAction, firewallType + "#AddPinhole");
    EXPECT_EQ(lastArgs(), (Args{{"RemoteHost", "2001:db8::ff"},
                                {"RemotePort", "0"},
                                {"InternalClient", "2001:db8::1"},
                                {"InternalPort", "5000"},
                                {"Protocol", "17"},
                                {"LeaseTime", "86400"}}));

    // An empty remote host is "any" and goes as the empty text; brackets are taken off.
    p.remoteHost.clear();
    // The brackets are expected to be stripped, so the table's exact-text client check still
    // passes.
    p.internalClient = "[2001:db8::1]";
    p.protocol = UPnPFirewall::tcp;
    EXPECT_EQ(firewall->addPinhole(p, failure), 8);
    // In argument order, index 0 is RemoteHost and index 4 is Protocol.
    EXPECT_EQ(lastArgs()[0], (std::pair<std::string, std::string>{"RemoteHost", ""}));
    EXPECT_EQ(lastArgs()[4], (std::pair<std::string, std::string>{"Protocol", "6"}));

    EXPECT_TRUE(firewall->updatePinhole(7, 120, failure));
    EXPECT_FALSE(failure);
    EXPECT_EQ(lastArgs(), (Args{{"UniqueID", "7"}, {"NewLeaseTime", "120"}}));

    // The largest ui4 value must come back whole, not wrapped or cut short.
    EXPECT_EQ(firewall->getPinholePackets(7, failure), 4294967295U);
    EXPECT_EQ(lastArgs(), (Args{{"UniqueID", "7"}}));

    std::optional<UPnPFirewall::Status> status = firewall->getFirewallStatus(failure);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->firewallEnabled && status->inboundPinholeAllowed);
    // GetFirewallStatus sends no in-arguments.
    EXPECT_TRUE(lastArgs().empty());

    EXPECT_TRUE(firewall->deletePinhole(7, failure));
    EXPECT_EQ(lastArgs(), (Args{{"UniqueID", "7"}}));

    // This forces a real timeout in place of the table's default 501.
    table.set("GetOutboundPinholeTimeout",
              ok("GetOutboundPinholeTimeout", {{"OutboundPinholeTimeout", "300"}}));
    // "2001:db8:0:0::1" compresses to "2001:db8::1". In "2001:DB8::a:0:0:0:1" the :: stands for a
    // single group, giving 2001:db8:0:a:0:0:0:1. Its longest zero run is the three groups after a,
    // so the compressed form is 2001:db8:0:a::1.
    UPnPFirewall::Pinhole flow = pinhole("2001:db8:0:0::1", 0);
    flow.remoteHost = "2001:DB8::a:0:0:0:1";
    EXPECT_EQ(firewall->getOutboundPinholeTimeout(flow, failure), 300);
    // The arguments carry no lease, because this action has no LeaseTime argument.
    EXPECT_EQ(lastArgs(), (Args{{"RemoteHost", "2001:db8:0:a::1"},
                                {"RemotePort", "0"},
                                {"InternalClient", "2001:db8::1"},
                                {"InternalPort", "0"},
                                {"Protocol", "6"}}));
}

TEST_F(Firewall, TheGatewaysRefusalsAreNamedWithTheServicesCodes) {
    // Port 80 is below 1024, so the table refuses it with 606 over HTTP 500.
    EXPECT_FALSE(firewall->addPinhole(pinhole("2001:db8::1", 80), failure));
    EXPECT_EQ(failure.kind, UPnPFailure::fault);
    EXPECT_EQ(failure.code, 606);
    EXPECT_EQ(failure.httpStatus, 500);
    EXPECT_STREQ(failure.text().c_str(),
                 "606 ActionNotAuthorized: the gateway does not allow this pinhole (for "
                 "example for another computer's address or a port below 1024)");

    ASSERT_TRUE(firewall->addPinhole(pinhole("2001:db8::1"), failure));
    EXPECT_FALSE(failure);
    // The table answers 709 for any known pinhole, so the result is an empty optional with the 709
    // text.
    EXPECT_FALSE(firewall->checkPinholeWorking(7, failure));
    EXPECT_STREQ(failure.text().c_str(),
                 "709 NoTrafficReceived: no packets have passed through the pinhole yet");
    // A success clears what the last failure said.
    EXPECT_TRUE(firewall->deletePinhole(7, failure));
    EXPECT_FALSE(failure);
    // Gone: the gateway answers 402, not 704.
    EXPECT_FALSE(firewall->deletePinhole(7, failure));
    EXPECT_EQ(failure.code, 402);
    EXPECT_FALSE(firewall->updatePinhole(7, 60, failure));
    EXPECT_EQ(failure.code, 402);
    // The table's default 501 for this action is read as ActionFailed.
    EXPECT_FALSE(firewall->getOutboundPinholeTimeout(pinhole("2001:db8::1"), failure));
    EXPECT_STREQ(failure.text().c_str(), "501 ActionFailed: the gateway could not carry out the action");
}

TEST_F(Firewall, FaultCodesReadWithTheFirewallsNames) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {401, "401 InvalidAction: the gateway does not know this action"},
        {606, "606 ActionNotAuthorized: the gateway does not allow this pinhole (for example for another "
              "computer's address or a port below 1024)"},
        {701, "701 PinholeSpaceExhausted: the gateway has no room for another pinhole"},
        {702, "702 FirewallDisabled: the gateway's IPv6 firewall is turned off"},
        {703, "703 InboundPinholeNotAllowed: the gateway does not allow pinholes for incoming traffic"},
        {704, "704 NoSuchEntry: the gateway holds no such pinhole"},
        {705, "705 ProtocolNotSupported: the gateway does not support this protocol"},
        {706, "706 InternalPortWildcardingNotAllowed: the gateway needs a specific internal port"},
        {707, "707 ProtocolWildcardingNotAllowed: the gateway needs a specific protocol"},
        {708, "708 WildCardNotPermittedInSrcIP: the gateway needs a specific remote host"},
        {709, "709 NoTrafficReceived: no packets have passed through the pinhole yet"},
        // Connection service codes mean nothing here: the gateway's own text stands in.
        {718, "718 Error"},
        {714, "714 Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Each pass forces AddPinhole to fail with that case's code, replacing the previous pass's
        // forced reply.
        table.set("AddPinhole", fault(c.code));
        EXPECT_FALSE(firewall->addPinhole(pinhole("2001:db8::1"), failure));
        EXPECT_EQ(failure.kind, UPnPFailure::fault);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_STREQ(failure.text().c_str(), c.text);
        // The window's face: the same parts, the reason as a sentence of its own to translate.
        Message m = failure.message();
        EXPECT_STREQ(m.english().c_str(), c.text);
        // firewallErrorReason gives the empty string for codes with no firewall reason, such as
        // 718 and 714. Only named codes are checked for the three-part message whose third part is
        // the reason.
        if (*firewallErrorReason(c.code)) {
            ASSERT_EQ(m.args().size(), 3U);
            EXPECT_STREQ(m.args()[2].sentence, firewallErrorReason(c.code));
        }
    }
    // The same codes from a connection service keep their own names.
    UPnPFailure connection;
    connection.kind = UPnPFailure::fault;
    connection.code = 703;
    // A failure left with its default codes reads 703 by the connection service's names.
    EXPECT_STREQ(connection.text().c_str(),
                 "703 InactiveConnectionStateRequired: the connection must be inactive for this");
    EXPECT_STREQ(firewallErrorName(703), "InboundPinholeNotAllowed");
    EXPECT_STREQ(upnpErrorName(704), "ConnectionSetupFailed");
    EXPECT_STREQ(firewallErrorName(704), "NoSuchEntry");
    // A code with no firewall name gives the empty string, not null.
    EXPECT_STREQ(firewallErrorName(713), "");
    EXPECT_STREQ(firewallErrorReason(710), "");
}

TEST_F(Firewall, ArgumentsTheServiceCannotTakeAreRefusedWithoutAsking) {
    struct Case {
        const char* what;
        UPnPFirewall::Pinhole pinhole;
        const char* named; // in the description
    };
    // Each case starts from a valid pinhole and makes one change, so exactly one argument is
    // wrong.
    auto with = [](auto change) {
        UPnPFirewall::Pinhole p = pinhole("2001:db8::1");
        change(p);
        return p;
    };
    // The client must be a plain IPv6 address: IPv4, mapped IPv4, names, empty text and zoned
    // forms are all refused. Ports must lie in 0-65535, the protocol must fit its field, and the
    // lease must be 1-86400.
    const Case cases[] = {
        {"IPv4 client", pinhole("10.0.0.2"), "InternalClient"},
        {"mapped IPv4 client", pinhole("::ffff:10.0.0.2"), "InternalClient"},
        {"name", pinhole("host.example"), "InternalClient"},
        {"empty client", pinhole(""), "InternalClient"},
        {"zone", pinhole("fe80::1%eth0"), "InternalClient"},
        {"IPv4 remote", with([](auto& p) { p.remoteHost = "192.0.2.1"; }), "RemoteHost"},
        {"remote port", with([](auto& p) { p.remotePort = 65536; }), "RemotePort"},
        {"negative port", with([](auto& p) { p.internalPort = -1; }), "InternalPort"},
        {"protocol", with([](auto& p) { p.protocol = 70000; }), "Protocol"},
        {"lease 0", with([](auto& p) { p.leaseTime = 0; }), "LeaseTime"},
        {"lease too long", with([](auto& p) { p.leaseTime = 86401; }), "LeaseTime"},
    };
    // This drops the recorded description fetch, so the final check can show that no request at
    // all was sent.
    gw.clearRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset runs on every pass, so a failure left from an earlier case cannot satisfy the
        // checks.
        failure = UPnPFailure();
        EXPECT_FALSE(firewall->addPinhole(c.pinhole, failure));
        EXPECT_EQ(failure.kind, UPnPFailure::fault);
        EXPECT_EQ(failure.code, 402);
        // A local refusal is marked with firewall codes, like a gateway's 402, and its description
        // names the argument at fault.
        EXPECT_EQ(failure.codes, UPnPFailure::Codes::firewall);
        EXPECT_NE(std::string(failure.description.c_str()).find(c.named), std::string::npos)
            << failure.description.c_str();
        // The outbound timeout action takes no lease, so the lease cases are skipped for it.
        if (std::string(c.named) != "LeaseTime") {
            failure = UPnPFailure();
            EXPECT_FALSE(firewall->getOutboundPinholeTimeout(c.pinhole, failure));
            EXPECT_EQ(failure.code, 402);
        }
    }
    // Negative identifiers are refused before any request, and that includes INT_MIN, whose
    // negation overflows.
    for (int id : {-1, std::numeric_limits<int>::min()}) {
        EXPECT_FALSE(firewall->deletePinhole(id, failure));
        EXPECT_EQ(failure.code, 402);
        EXPECT_FALSE(firewall->updatePinhole(id, 60, failure));
        EXPECT_FALSE(firewall->checkPinholeWorking(id, failure));
        EXPECT_FALSE(firewall->getPinholePackets(id, failure));
    }
    // A zero lease on update is also refused locally, with the general 402 text.
    EXPECT_FALSE(firewall->updatePinhole(7, 0, failure));
    EXPECT_STREQ(failure.text().c_str(),
                 "402 InvalidArgs: the gateway rejected an argument (for example a host "
                 "name where an address is needed)");
    // None of the calls above reached the gateway.
    EXPECT_TRUE(gw.requests().empty());
}

TEST_F(Firewall, RepliesWithoutAReadableAnswerAreCleanFailures) {
    // Raw XML goes just before the closing response tag. This builds bodies the helper cannot,
    // such as nested markup or a prefixed element.
    auto body = [](const std::string& action, const std::string& inside) {
        std::string s = FakeGateway::soapResponse(action, firewallType, {});
        std::string end = "</u:" + action + "Response>";
        s.replace(s.find(end), 0, inside);
        return FakeGateway::Reply{200, s};
    };
    struct Case {
        const char* action;
        FakeGateway::Reply reply;
        std::optional<long long> value; // read as
    };
    // UniqueID must be an unsigned decimal that fits an int, so 2147483647 passes and 2147483648
    // does not. Surrounding whitespace is ignored, and so are the element's prefix and letter
    // case, while nested markup is refused. Packets must fit 32 bits, a timeout of 4294967295 is
    // refused, IsWorking takes boolean words, and the status needs both fields as booleans.
    const Case cases[] = {
        {"AddPinhole", ok("AddPinhole", {}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", ""}}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", "abc"}}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", "-1"}}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", "+1"}}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", "1e3"}}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", "2147483648"}}), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", "99999999999999999999999999"}}), std::nullopt},
        {"AddPinhole", body("AddPinhole", "<UniqueID>5<b>6</b></UniqueID>"), std::nullopt},
        {"AddPinhole", ok("AddPinhole", {{"UniqueID", " 12\r\n"}}), 12},
        {"AddPinhole", body("AddPinhole", "<m:UNIQUEID>2147483647</m:UNIQUEID>"), 2147483647},
        {"AddPinhole", {200, "<html>not SOAP</html>"}, std::nullopt},
        {"AddPinhole", {200, std::string("\0\xff<<<>>&&;", 10)}, std::nullopt},
        {"AddPinhole", {200, ""}, std::nullopt},
        {"AddPinhole", {404, "gone"}, std::nullopt},
        {"GetPinholePackets", ok("GetPinholePackets", {{"PinholePackets", "4294967296"}}), std::nullopt},
        {"GetPinholePackets", ok("GetPinholePackets", {{"Packets", "1"}}), std::nullopt},
        {"GetPinholePackets", ok("GetPinholePackets", {{"PinholePackets", "0"}}), 0},
        {"GetOutboundPinholeTimeout",
         ok("GetOutboundPinholeTimeout", {{"OutboundPinholeTimeout", "4294967295"}}), std::nullopt},
        {"GetOutboundPinholeTimeout", ok("GetOutboundPinholeTimeout", {{"OutboundPinholeTimeout", "1.5"}}),
         std::nullopt},
        {"CheckPinholeWorking", ok("CheckPinholeWorking", {{"IsWorking", "maybe"}}), std::nullopt},
        {"CheckPinholeWorking", ok("CheckPinholeWorking", {{"IsWorking", "2"}}), std::nullopt},
        {"CheckPinholeWorking", ok("CheckPinholeWorking", {}), std::nullopt},
        {"CheckPinholeWorking", ok("CheckPinholeWorking", {{"IsWorking", " True "}}), 1},
        {"CheckPinholeWorking", ok("CheckPinholeWorking", {{"IsWorking", "no"}}), 0},
        {"GetFirewallStatus", ok("GetFirewallStatus", {{"FirewallEnabled", "1"}}), std::nullopt},
        {"GetFirewallStatus",
         ok("GetFirewallStatus", {{"FirewallEnabled", "yes"}, {"InboundPinholeAllowed", "x"}}), std::nullopt},
        {"GetFirewallStatus",
         ok("GetFirewallStatus", {{"FirewallEnabled", "1"}, {"InboundPinholeAllowed", "false"}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + ": " + c.reply.body);
        // This forces only this case's action. Forced replies left from earlier cases stay, but
        // each pass calls only its own action.
        table.set(c.action, c.reply);
        failure = UPnPFailure();
        std::optional<long long> read;
        std::string action = c.action;
        if (action == "AddPinhole") {
            if (auto id = firewall->addPinhole(pinhole("2001:db8::1"), failure))
                read = *id;
        } else if (action == "GetPinholePackets") {
            // Identifier 1 is unknown to the table, but the forced reply skips its lookup.
            if (auto n = firewall->getPinholePackets(1, failure))
                read = *n;
        } else if (action == "GetOutboundPinholeTimeout") {
            if (auto n = firewall->getOutboundPinholeTimeout(pinhole("2001:db8::1"), failure))
                read = *n;
        } else if (action == "CheckPinholeWorking") {
            if (auto working = firewall->checkPinholeWorking(1, failure))
                read = *working ? 1 : 0;
        } else if (auto status = firewall->getFirewallStatus(failure)) {
            read = status->inboundPinholeAllowed ? 1 : 0;
        }
        EXPECT_EQ(read, c.value);
        if (c.value) {
            EXPECT_FALSE(failure);
        } else {
            // An unreadable reply counts as notUPnP, keeps its HTTP status (a 404 stays 404) and
            // still carries firewall codes.
            EXPECT_EQ(failure.kind, UPnPFailure::notUPnP);
            EXPECT_EQ(failure.codes, UPnPFailure::Codes::firewall);
            EXPECT_EQ(failure.httpStatus, c.reply.status);
        }
    }
}

TEST(FirewallTransport, AGatewayThatIsGoneIsRefusedNotAFault) {
    FakeGateway gw;
    gw.setDescription(descriptionWith({FakeGateway::service(firewallType, firewallPath)}));
    UPnPDevice device;
    device.load(gw.location().c_str());
    UPnPService* service = UPnPFirewall::findService(device);
    ASSERT_NE(service, nullptr);
    unsigned short closedPort;
    {
        // Closing the scope stops the server, so nothing listens on its port when the action is
        // sent.
        vel::test::ScriptedServer gone({});
        closedPort = gone.port();
    }
    // The service is pointed straight at that port on IPv4 loopback, so the connect is refused.
    service->controlURL = ("http://127.0.0.1:" + std::to_string(closedPort) + firewallPath).c_str();
    UPnPFirewall firewall(*service);
    UPnPFailure failure;
    EXPECT_FALSE(firewall.deletePinhole(3, failure));
    // A refused connection is its own kind of failure, not a fault.
    EXPECT_EQ(failure.kind, UPnPFailure::refused);
    EXPECT_STREQ(failure.text().c_str(), "connection refused");
}

TEST(FirewallReadNumber, DecimalWithoutSignWithinTheLimit) {
    constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* text;
        std::uint32_t max;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 10, 0},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"007", 10, 7},
        {" \t\r\n42 \n", 100, 42},
        {"4294967295", most, most},
        {"4294967296", most, std::nullopt},
        {"18446744073709551617", most, std::nullopt}, // wraps a 64-bit reading to 1
        {"-0", 10, std::nullopt},
        {"+5", 10, std::nullopt},
        {"0x1", 10, std::nullopt},
        {"1 2", 100, std::nullopt},
        {"1.0", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"   ", 10, std::nullopt},
        {"\xd9\xa3", 10, std::nullopt}, // an Arabic-Indic digit
        {nullptr, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(UPnPFirewall::readNumber(c.text, c.max), c.value);
    }
    // Leading zeros by the thousand are still the number, read without overflow.
    std::string zeros(5000, '0');
    // Five thousand zeros followed by 65535 must equal the limit exactly.
    EXPECT_EQ(UPnPFirewall::readNumber((zeros + "65535").c_str(), 65535), 65535U);
}

namespace {

// The fake gateway's front on [::1], at the gateway's own port: records the address each
// connection comes from and passes its bytes on to the gateway over IPv4.
class Ipv6Front {
public:
    explicit Ipv6Front(unsigned short port) : port_(port), listener_("::1", port) {
        // A byte written to this pipe wakes the poll in both loops and stops the thread.
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // The thread starts only after the listener and the pipe exist.
        thread_ = std::thread([this] { run(); });
    }
    // The result of write is ignored. join waits for the thread to leave its loop before the pipe
    // is closed.
    ~Ipv6Front() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::vector<std::string> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    // Connections are served one at a time: accept, record the peer, relay to the gateway until
    // either side closes, then accept the next.
    void run() {
        for (;;) {
            pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A poll error or the stop byte ends the thread.
            if (::poll(p, 2, -1) <= 0 || p[1].revents)
                return;
            std::string peer;
            // The peer is recorded before the gateway connect, so a connection counts even if it
            // cannot be relayed.
            nettest::Fd client = listener_.accept(&peer);
            {
                std::lock_guard lock(mutex_);
                peers_.push_back(peer);
            }
            nettest::Fd gateway(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a = nettest::loopback(port_);
            // If the gateway cannot be reached, the client's connection is just closed when the
            // loop comes round.
            if (::connect(gateway.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                pump(client.get(), gateway.get());
        }
    }
    // Until either side closes (the gateway does after its answer).
    void pump(int client, int gateway) {
        char buf[4096];
        for (;;) {
            pollfd p[3] = {{client, POLLIN, 0}, {gateway, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // Five seconds with no data from either side, or the stop byte, ends the relay.
            if (::poll(p, 3, 5000) <= 0 || p[2].revents)
                return;
            // Index 0 is the client and 1 the gateway, so 1 - i picks the other end; both
            // directions are served in one pass.
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents)
                    continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                // A close or an error from either side ends the whole relay.
                if (n <= 0)
                    return;
                nettest::sendRaw(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
            }
        }
    }

    unsigned short port_;
    nettest::Listener6 listener_;
    // Index 0 is the read end that is polled; index 1 is the write end used by the destructor.
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    // The peer addresses in accept order, written by the thread and read under the mutex by
    // peers().
    std::vector<std::string> peers_;
    std::thread thread_;
};

// This takes the Host value from the raw head, where 8 is the length of "\r\nHost: ". For
// "...\r\nHost: [::1]:80\r\n" it gives "[::1]:80". A head with no Host line gives "". The header
// name is matched case-sensitively.
std::string hostField(const FakeGateway::Request& r) {
    std::size_t at = r.head.find("\r\nHost: ");
    return at == std::string::npos ? "" : r.head.substr(at + 8, r.head.find("\r\n", at + 8) - at - 8);
}

} // namespace

TEST_F(Firewall, OverIPv6EveryActionComesFromTheAddressItOpens) {
    // A second address on lo lets the client bind it as the source of its IPv6 connections.
    if (!nettest::addLoopbackAddress("2001:db8::1"))
        GTEST_SKIP() << "cannot give lo a second IPv6 address here";
    Ipv6Front front(gw.port());
    // The host is given in brackets, but ipv6Gateway reports it without them.
    ASSERT_TRUE(firewall->useIPv6("[::1]", *IpAddress::parse("2001:db8::1")));
    EXPECT_EQ(firewall->ipv6Gateway(), "::1");

    ASSERT_TRUE(firewall->getFirewallStatus(failure)) << failure.text().c_str();
    std::optional<int> id = firewall->addPinhole(pinhole("2001:db8::1"), failure);
    ASSERT_TRUE(id) << failure.text().c_str();
    EXPECT_TRUE(firewall->updatePinhole(*id, 60, failure)) << failure.text().c_str();
    // The table answers 709 for a known pinhole, so the optional comes back empty.
    EXPECT_EQ(firewall->checkPinholeWorking(*id, failure), std::nullopt);
    EXPECT_EQ(failure.code, 709);
    EXPECT_TRUE(firewall->deletePinhole(*id, failure)) << failure.text().c_str();

    const std::vector<std::string> peers = front.peers();
    // Five actions make five connections, each from the bound address 2001:db8::1.
    EXPECT_EQ(peers, std::vector<std::string>(5, "2001:db8::1"));
    std::vector<FakeGateway::Request> requests = gw.requests();
    ASSERT_EQ(requests.size(), 6u); // the description, then the actions
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, firewallPath);
        // Each Host header names the IPv6 gateway in brackets with the gateway's port.
        EXPECT_EQ(hostField(requests[i]), "[::1]:" + std::to_string(gw.port()));
    }

    // Back to the description's way: straight to the gateway over IPv4.
    firewall->useIPv4();
    EXPECT_EQ(firewall->ipv6Gateway(), "");
    EXPECT_TRUE(firewall->getFirewallStatus(failure)) << failure.text().c_str();
    // After useIPv4, no new connection passes through the front.
    EXPECT_EQ(front.peers().size(), 5u);
    EXPECT_EQ(hostField(gw.requests().back()), "127.0.0.1:" + std::to_string(gw.port()));
}

TEST_F(Firewall, OverIPv6AGatewayNotThereIsAskedTheUsualWay) {
    // Nothing listens on [::1] at the gateway's port, and lo has no link-local address.
    for (const char* host : {"::1", "fe80::1%lo"}) {
        SCOPED_TRACE(host);
        gw.clearRequests();
        // Both hosts are accepted even though nothing answers there; fe80::1%lo parses because lo
        // exists.
        ASSERT_TRUE(firewall->useIPv6(host, *IpAddress::parse("::1")));
        // The action is expected to succeed over IPv4. Only one request reaches the gateway, so
        // the IPv6 attempt delivered nothing.
        EXPECT_TRUE(firewall->getFirewallStatus(failure)) << failure.text().c_str();
        EXPECT_EQ(failure.kind, UPnPFailure::none);
        ASSERT_EQ(gw.requests().size(), 1u);
        EXPECT_EQ(hostField(gw.requests()[0]), "127.0.0.1:" + std::to_string(gw.port()));
    }
    // The IPv4 answer is the one kept when both fail.
    firewall->useIPv6("::1", *IpAddress::parse("::1"));
    // 2001:db8::2 is not the table's client, so both attempts fail and the IPv4 answer, 606, is
    // kept.
    EXPECT_FALSE(firewall->addPinhole(pinhole("2001:db8::2"), failure));
    EXPECT_EQ(failure.kind, UPnPFailure::fault);
    EXPECT_EQ(failure.code, 606);

    // What is not an IPv6 address changes nothing.
    struct Refused {
        const char* host;
        const char* local;
    } refused[] = {
        {"10.0.0.1", "::1"}, {"gateway.lan", "::1"}, {"", "::1"},     {"fe80::1%nosuchif0", "::1"},
        {"::1", "10.0.0.2"}, {"::1", "::"},          {"[::1", "::1"},
    };
    // Starting from IPv4 lets each refusal check that ipv6Gateway stays empty.
    firewall->useIPv4();
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.host);
        // Each case is refused: an IPv4 or name host, empty text, an unknown zone, an unbalanced
        // bracket, or an IPv4 or unspecified local address.
        EXPECT_FALSE(firewall->useIPv6(r.host, *IpAddress::parse(r.local)));
        EXPECT_EQ(firewall->ipv6Gateway(), "");
    }
}

TEST(FirewallIPv6Gateway, TheDefaultRoutesNextHopWithItsZone) {
    // Only in the launcher's namespace: a veth pair there carries the routes, and goes with it.
    if (!nettest::onlyLoopback())
        GTEST_SKIP() << "not in a namespace of its own";
    EXPECT_EQ(UPnPFirewall::ipv6GatewayHost(), std::nullopt) << "no IPv6 default route yet";
    // The veth pair and the address on vgw0 give the default routes an interface. nodad makes the
    // address usable at once, without duplicate address detection.
    if (std::system("ip link add vgw0 type veth peer name vgw1 2>/dev/null && ip link set vgw0 up && "
                    "ip link set vgw1 up && ip -6 addr add 2001:db8:1::5/64 dev vgw0 nodad") != 0)
        GTEST_SKIP() << "cannot make a veth pair here";
    struct Case {
        const char* route;
        const char* host;
    } cases[] = {
        {"default via fe80::1 dev vgw0", "fe80::1%vgw0"},
        {"default via 2001:db8:1::1 dev vgw0", "2001:db8:1::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // This clears the previous case's default route; on the first pass there is none, and the
        // failure is ignored.
        std::system("ip -6 route del default 2>/dev/null");
        ASSERT_EQ(std::system((std::string("ip -6 route add ") + c.route).c_str()), 0);
        std::optional<std::string> host = UPnPFirewall::ipv6GatewayHost();
        ASSERT_TRUE(host);
        // A link-local next hop carries its interface as a zone, while a global one carries none.
        EXPECT_EQ(*host, c.host);
        sockaddr_in6 parsed{};
        // The host returned must also be accepted by parseIPv6Host.
        EXPECT_TRUE(parseIPv6Host(host->c_str(), 1, parsed));
    }
    // Deleting one end of a veth pair removes both, along with its routes.
    std::system("ip link del vgw0");
}
