// SPDX-License-Identifier: MIT
// The view from outside against the lab: velmora-cli's probe server and coturn on the WAN host,
// `stun` (stun-client) as the reference client, and a provider's NAT that only they can see.
#include "Lab.h"

#include "http/HttpClient.h"
#include "outside/ProbeReply.h"
#include "outside/ProbeRequest.h"
#include "outside/StunClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::lab {
namespace {

using nlohmann::json;

// A TCP listener on `address`:`port` in the namespace the calling thread is in.
class Listener {
public:
    Listener(const char* address, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ":" << port;
        ::listen(fd_, 8);
    }
    ~Listener() { ::close(fd_); }
    // Whether a connection is waiting (the server connects before it answers).
    bool reached() const {
        int fd = ::accept(fd_, nullptr, nullptr);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

private:
    int fd_ = -1;
};

class LabOutsideTest : public LabTest {
protected:
    bool outside() const override { return true; }

    std::string cli(const std::string& args, int* status, std::string* err = nullptr) const {
        const std::string errFile = "/tmp/velmora-cli-outside-" + std::to_string(::getpid()) + ".err";
        std::string out = lab_->run(
            Lab::Host::Lan,
            std::string("XDG_CONFIG_HOME=/nonexistent " VELMORA_BINARY_DIR "/src/cli/velmora-cli ") + args +
                " 2>" + errFile,
            status);
        std::string text = lab_->run(Lab::Host::Lan, "cat " + errFile + "; rm -f " + errFile);
        if (err)
            *err = text;
        return out;
    }
    std::string url() const { return "-u '" + lab_->location() + "' "; }
    std::string probeUrl() const { return lab_->setting("VLAB_PROBE_URL"); }

    // A request of the library's protocol as any client could send it, from the LAN host (the
    // test thread's namespace), with extra head fields or another body.
    ProbeReply ask(const std::string& body, const std::string& field = "",
                   const std::string& value = "") const {
        HttpClient http;
        http.timeoutSeconds = 20;
        http.keepAlive = false;
        if (!field.empty())
            http.setHeader(field.c_str(), value.c_str());
        Array<char> out;
        http.post((probeUrl() + "/probe").c_str(), body.data(), static_cast<int>(body.size()), &out);
        std::string why;
        auto reply = ProbeReply::parse(std::string_view(out.count() ? &out[0] : "", out.count()), why);
        EXPECT_TRUE(reply) << why;
        return reply.value_or(ProbeReply{});
    }

    static std::string body(const std::vector<ProbePort>& ports, const std::string& extra = "") {
        ProbeRequest r;
        r.token = ProbeRequest::newToken();
        r.ports = ports;
        std::string json = r.json();
        return extra.empty() ? json : "{" + extra + "," + json.substr(1);
    }
};

const json* mappingOf(const json& doc, int externalPort) {
    for (const json& m : doc.at("mappings"))
        if (m.at("externalPort") == externalPort)
            return &m;
    return nullptr;
}

// Open (something listens), forwarded with nothing listening (Velmora listens in for the test),
// a UDP mapping: each mapping of this computer is tested, and the address the server saw is the
// router's own.
TEST_F(LabOutsideTest, CheckFromTestsEveryMappingOfThisComputer) {
    Listener web("0.0.0.0", 80);
    int status = -1;
    std::string err;
    json doc = json::parse(cli(url() + "--json check --from " + probeUrl(), &status, &err));
    EXPECT_EQ(status, 5) << err; // nothing listens on 22 and 27015: findings from inside
    EXPECT_EQ(doc.at("outside").at("address"), lab_->setting("VLAB_EXT_IP"));
    EXPECT_EQ(doc.at("outside").at("requests"), 1);
    for (const json& f : doc.at("router").at("findings"))
        EXPECT_NE(f.at("kind"), "otherNat");
    struct Case {
        int port;
        bool listenedHere;
    } cases[] = {{8080, false}, {2222, true}, {27015, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const json* m = mappingOf(doc, c.port);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->at("outside").at("verdict"), "reachable");
        EXPECT_EQ(m->at("outside").at("listenedHere"), c.listenedHere);
    }
    // The web server's own port was reached, through the mapping.
    EXPECT_TRUE(web.reached());
}

// What the server sees when nothing listens behind a mapping, and where there is no mapping.
TEST_F(LabOutsideTest, ForwardedClosedAndFilteredAreToldApart) {
    ProbeReply reply =
        ask(body({{ProbeProtocol::tcp, 2222}, {ProbeProtocol::udp, 27015}, {ProbeProtocol::tcp, 9999}}));
    EXPECT_EQ(reply.address, lab_->setting("VLAB_EXT_IP"));
    ASSERT_EQ(reply.results.size(), 3u);
    EXPECT_EQ(reply.results[0].outcome, ProbeOutcome::closed);
    EXPECT_EQ(reply.results[1].outcome, ProbeOutcome::closed);
    EXPECT_EQ(reply.results[2].outcome, ProbeOutcome::filtered);

    int status = -1;
    std::string err;
    json doc = json::parse(cli("--json probe tcp 9999 --from " + probeUrl(), &status, &err));
    EXPECT_EQ(status, 5) << err;
    EXPECT_EQ(doc.at("verdict"), "filtered");
    EXPECT_EQ(doc.at("listenedHere"), true);
}

// A request that names another address, or a proxy header from a source that is not a named
// proxy: the server tests the source and nothing else.
TEST_F(LabOutsideTest, TestsNothingButTheSource) {
    const std::string other = lab_->setting("VLAB_STUN2").substr(0, lab_->setting("VLAB_STUN2").find(':'));
    std::unique_ptr<Listener> elsewhere;
    {
        NetnsScope inWan(lab_->namespaceOf(Lab::Host::Wan));
        elsewhere = std::make_unique<Listener>(other.c_str(), 7777);
    }
    struct Case {
        std::string body, field, value;
    } cases[] = {
        {body({{ProbeProtocol::tcp, 7777}}, "\"address\":\"" + other + "\""), "", ""},
        {body({{ProbeProtocol::tcp, 7777}}), "X-Forwarded-For", other},
    };
    for (const Case& c : cases) {
        ProbeReply reply = ask(c.body, c.field, c.value);
        EXPECT_EQ(reply.address, lab_->setting("VLAB_EXT_IP"));
        ASSERT_EQ(reply.results.size(), 1u);
        EXPECT_EQ(reply.results[0].outcome, ProbeOutcome::filtered);
        EXPECT_FALSE(elsewhere->reached());
    }
}

// Our STUN client and the reference client, from the same local port, see the same mapping;
// two servers agree, as this NAT maps independently of the destination.
TEST_F(LabOutsideTest, StunAnswersAsTheReferenceClientDoes) {
    auto client = std::make_unique<StunClient>();
    std::vector<StunAnswer> answers = client->ask({lab_->setting("VLAB_STUN1"), lab_->setting("VLAB_STUN2")});
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0].mapping) << answers[0].error;
    ASSERT_TRUE(answers[1].mapping) << answers[1].error;
    std::string text;
    EXPECT_EQ(compareMappings(answers, text), MappingBehaviour::endpointIndependent) << text;
    EXPECT_EQ(answers[0].mapping->address.text(), lab_->setting("VLAB_EXT_IP"));
    int port = client->localPort();
    std::string mine = answers[0].mapping->text();
    client.reset(); // the port is free again for the reference client

    const std::string server = lab_->setting("VLAB_STUN1").substr(0, lab_->setting("VLAB_STUN1").find(':'));
    std::string out =
        lab_->run(Lab::Host::Lan, "stun " + server + " -v -p " + std::to_string(port) + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("MappedAddress = ([0-9.]+:[0-9]+)"))) << out;
    EXPECT_EQ(m[1].str(), mine) << out;

    int status = -1;
    std::string err;
    json doc = json::parse(cli(url() + "--json check --stun " + lab_->setting("VLAB_STUN1") + " --stun " +
                                   lab_->setting("VLAB_STUN2"),
                               &status, &err));
    EXPECT_EQ(doc.at("stun").at("mappingBehaviour"), "endpointIndependent") << err;
    EXPECT_EQ(doc.at("stun").at("answers").at(0).at("mapped"),
              lab_->setting("VLAB_EXT_IP") + ":" + std::to_string(doc.at("stun").at("localPort").get<int>()));
}

class LabOutsideCgnatTest : public LabOutsideTest {
protected:
    bool cgnat() const override { return true; }
};

// A provider's NAT whose outer address is public-looking: the inside checks see nothing amiss,
// STUN and the probe server name both addresses, and no mapping is reachable.
TEST_F(LabOutsideCgnatTest, OnlyTheOutsideSeesTheProvidersNat) {
    int status = -1;
    std::string err;
    json inside = json::parse(cli(url() + "--json check", &status, &err));
    for (const json& f : inside.at("router").at("findings"))
        EXPECT_NE(f.at("kind"), "otherNat") << err;

    const std::string cgnatIp = lab_->setting("VLAB_CGNAT_IP");
    for (const std::string& how : {"--from " + probeUrl(), "--stun " + lab_->setting("VLAB_STUN1") +
                                                               " --stun " + lab_->setting("VLAB_STUN2")}) {
        SCOPED_TRACE(how);
        json doc = json::parse(cli(url() + "--json check " + how, &status, &err));
        EXPECT_EQ(status, 5) << err;
        bool named = false;
        for (const json& f : doc.at("router").at("findings")) {
            if (f.at("kind") != "otherNat")
                continue;
            std::string text = f.at("text");
            named = text.find(cgnatIp) != std::string::npos &&
                    text.find(lab_->setting("VLAB_EXT_IP")) != std::string::npos;
        }
        EXPECT_TRUE(named) << doc.dump();
    }
    json doc = json::parse(cli(url() + "--json check --from " + probeUrl(), &status, &err));
    EXPECT_EQ(doc.at("outside").at("address"), cgnatIp);
    for (int port : {8080, 2222, 27015})
        EXPECT_EQ(mappingOf(doc, port)->at("outside").at("verdict"), "filtered") << port;
}

class LabOutsideSixTest : public LabOutsideTest {
protected:
    int igdVersion() const override { return 2; }
    bool natPmp() const override { return true; }
    bool ipv6() const override { return true; }
    bool premadeMappings() const override { return false; }
};

// A PCP mapping over IPv4 and a pinhole, tested over IPv6: both reach this computer.
TEST_F(LabOutsideSixTest, PcpMappingAndPinholeAreReachable) {
    int status = -1;
    std::string err;
    cli("add tcp 8090 -r PCP -l 10m", &status, &err);
    ASSERT_EQ(status, 0) << err;
    json doc = json::parse(cli("--json probe tcp 8090 --from " + probeUrl(), &status, &err));
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(doc.at("verdict"), "reachable");
    EXPECT_EQ(doc.at("address"), lab_->setting("VLAB_EXT_IP"));

    cli("pinhole add tcp 8443 -l 10m", &status, &err);
    ASSERT_EQ(status, 0) << err;
    doc = json::parse(cli("--json probe tcp 8443 --from " + lab_->setting("VLAB_PROBE_URL6"), &status, &err));
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(doc.at("verdict"), "reachable");
    EXPECT_EQ(doc.at("address"), lab_->setting("VLAB_LAN_IP6"));
    // Without the pinhole, the same port over IPv6 is filtered.
    doc = json::parse(cli("--json probe tcp 8444 --from " + lab_->setting("VLAB_PROBE_URL6"), &status, &err));
    EXPECT_EQ(status, 5) << err;
    EXPECT_EQ(doc.at("verdict"), "filtered");
}

} // namespace
} // namespace vel::lab
