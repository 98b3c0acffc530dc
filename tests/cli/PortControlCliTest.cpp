// SPDX-License-Identifier: MIT
// The commands on a PCP or NAT-PMP gateway, against a scripted gateway on 127.0.0.1:5351.
#include "CliRun.h"
#include "keep/HeldRecord.h"
#include "keep/SavedMappings.h"
#include "pcp/PcpWire.h"
#include "support/FakePcpServer.h"

#include <gtest/gtest.h>

#include <chrono>

using vel::test::Bytes;
using vel::test::FakePcpServer;
using vel::test::Replies;
using vel::test::runCli;

namespace {

constexpr std::uint8_t mapOpcode = 1;

bool isPcp(const Bytes& r) { return r.size() >= 24 && r[0] == vel::pcp::pcpVersion; }
bool isMap(const Bytes& r) { return isPcp(r) && (r[1] & 0x7f) == mapOpcode && r.size() >= 60; }
std::uint32_t lifetimeOf(const Bytes& r) { return std::uint32_t(r[4]) << 24 | r[5] << 16 | r[6] << 8 | r[7]; }
Bytes nonceOf(const Bytes& r) { return Bytes(r.begin() + 24, r.begin() + 36); }
int suggestedPortOf(const Bytes& r) { return r[42] << 8 | r[43]; }

// A PCP gateway that speaks NAT-PMP too (it tells the external address), and answers every MAP
// with `mapAnswer`.
FakePcpServer::Script gateway(std::function<Bytes(const Bytes&)> mapAnswer) {
    return [mapAnswer](const Bytes& request, int) -> Replies {
        if (request.size() >= 2 && request[0] == 0 && request[1] == 0)
            return {{vel::test::natPmpExternalAnswer(0, 1000, 0x0b16212c)}}; // 11.22.33.44
        if (isMap(request))
            return {{mapAnswer(request)}};
        if (isPcp(request))
            return {{vel::test::pcpHeaderAnswer(0, 0)}};
        return {};
    };
}

std::vector<vel::HeldEntry> held() {
    std::vector<vel::HeldEntry> all;
    std::string error;
    EXPECT_TRUE(vel::HeldRecord(vel::HeldRecord::pathFor(vel::SavedMappings::defaultPath())).load(all, error))
        << error;
    return all;
}

} // namespace

// Add, list and delete: the delete carries the nonce of the add, and the record follows.
TEST(PortControlCli, AddListDeleteKeepTheNonce) {
    FakePcpServer server(gateway([](const Bytes& r) {
                             return vel::test::pcpMapAnswer(r, 0, -1, lifetimeOf(r));
                         }),
                         false, vel::pcp::serverPort);
    ASSERT_TRUE(server.ok());

    auto added = runCli({"add", "tcp", "8080", "80", "-g", "127.0.0.1", "-l", "1h", "--json"});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.doc()["router"]["protocol"], "PCP");
    EXPECT_EQ(added.doc()["mapping"]["externalPort"], 8080);
    EXPECT_EQ(added.doc()["mapping"]["lifetime"], 3600);
    ASSERT_EQ(held().size(), 1u);

    auto listed = runCli({"list", "-g", "127.0.0.1"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("keep no listing"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("8080"), std::string::npos) << listed.out;

    auto deleted = runCli({"delete", "tcp", "8080", "-g", "127.0.0.1"});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_TRUE(held().empty());

    std::vector<Bytes> maps;
    for (const Bytes& r : server.requests())
        if (isMap(r))
            maps.push_back(r);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(lifetimeOf(maps[0]), 3600u);
    EXPECT_EQ(lifetimeOf(maps[1]), 0u);
    EXPECT_EQ(nonceOf(maps[0]), nonceOf(maps[1]));

    // Nothing held: PCP cannot delete it, and says so with a refusal.
    auto again = runCli({"delete", "tcp", "8080", "-g", "127.0.0.1"});
    EXPECT_EQ(again.code, 1);
}

// A refusal is a failure with the result's name and reason; another port than the one asked
// for is withdrawn at once and reported, and the record holds nothing either way.
TEST(PortControlCli, RefusalsAndOtherPortsAreFailures) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> answer;
        std::vector<std::string> extra;
        int code;
        const char* says;
        int deletes;
    } cases[] = {
        {"not authorized", [](const Bytes& r) { return vel::test::pcpMapAnswer(r, vel::pcp::notAuthorized); }, {}, 1,
         "NOT_AUTHORIZED", 0},
        {"address mismatch", [](const Bytes& r) { return vel::test::pcpMapAnswer(r, vel::pcp::addressMismatch); },
         {}, 1, "another NAT", 0},
        {"another port",
         [](const Bytes& r) {
             return vel::test::pcpMapAnswer(r, 0, lifetimeOf(r) == 0 ? suggestedPortOf(r) : 8081, lifetimeOf(r));
         },
         {"--prefer-failure"}, 1, "8081", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcpServer server(gateway(c.answer), false, vel::pcp::serverPort);
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args{"add", "tcp", "8080", "-g", "127.0.0.1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = runCli(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        int deletes = 0;
        for (const Bytes& q : server.requests())
            deletes += isMap(q) && lifetimeOf(q) == 0;
        EXPECT_EQ(deletes, c.deletes);
        EXPECT_TRUE(held().empty());
    }
}

// --any-port takes the offer and says which port it is.
TEST(PortControlCli, AnyPortTakesTheOffer) {
    FakePcpServer server(gateway([](const Bytes& r) { return vel::test::pcpMapAnswer(r, 0, 8081, lifetimeOf(r)); }),
                         false, vel::pcp::serverPort);
    ASSERT_TRUE(server.ok());
    auto r = runCli({"add", "udp", "8080", "-g", "127.0.0.1", "--any-port"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("gave external port 8081 instead of 8080"), std::string::npos) << r.out;
    ASSERT_EQ(held().size(), 1u);
    EXPECT_EQ(held()[0].externalPort, 8081);
}

// search names the gateway with its protocol and external address; a closed port is known
// at once, not after the retransmissions.
TEST(PortControlCli, SearchAndNoServer) {
    {
        FakePcpServer server(gateway([](const Bytes& r) { return vel::test::pcpMapAnswer(r, 0); }), false,
                             vel::pcp::serverPort);
        ASSERT_TRUE(server.ok());
        auto r = runCli({"search", "-g", "127.0.0.1", "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(r.doc()["routers"].size(), 1u);
        EXPECT_EQ(r.doc()["routers"][0]["protocol"], "PCP");
        EXPECT_EQ(r.doc()["routers"][0]["externalAddress"], "11.22.33.44");
    }
    auto started = std::chrono::steady_clock::now();
    auto r = runCli({"external-ip", "-g", "127.0.0.1"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("port unreachable"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::milliseconds(500));
}
