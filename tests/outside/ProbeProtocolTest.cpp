// SPDX-License-Identifier: MIT
#include "outside/ProbeReply.h"
#include "outside/ProbeRequest.h"
#include "outside/ProbeRequestReader.h"
#include "outside/SourceRateLimit.h"

#include <gtest/gtest.h>

#include <string>

namespace vel {
namespace {

// A valid request with a 10-character token and port 80 for both TCP and UDP; the same number
// under two protocols is not a duplicate.
const std::string goodBody =
    R"({"version":1,"token":"abcdefgh12","ports":[{"protocol":"TCP","port":80},{"protocol":"UDP","port":80}]})";

// A request built with a fresh token must parse back with the same token and ports.
TEST(ProbeRequest, ReadsWhatItWritesAndRefusesWhatItCannotServe) {
    ProbeRequest r;
    r.token = ProbeRequest::newToken();
    r.ports = {{ProbeProtocol::tcp, 8080}, {ProbeProtocol::udp, 65535}};
    std::string why;
    auto back = ProbeRequest::parse(r.json(), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->token, r.token);
    EXPECT_EQ(back->ports, r.ports);

    struct Case {
        const char* body;
        bool ok;
    } cases[] = {
        {goodBody.c_str(), true},
        // An address in the request changes nothing: only the source is ever tested.
        {R"({"version":1,"token":"abcdefgh","address":"192.0.2.1","ports":[{"protocol":"tcp","port":1}]})",
         true},
        {"", false},
        {"[]", false},
        {"{", false},
        {R"({"version":2,"token":"abcdefgh","ports":[{"protocol":"TCP","port":1}]})", false},
        {R"({"version":1,"token":"short","ports":[{"protocol":"TCP","port":1}]})", false},
        {R"({"version":1,"token":"bad token!","ports":[{"protocol":"TCP","port":1}]})", false},
        {R"({"version":1,"token":"abcdefgh","ports":[]})", true}, // only the address
        {R"({"version":1,"token":"abcdefgh"})", false},
        {R"({"version":1,"token":"abcdefgh","ports":[{"protocol":"TCP","port":0}]})", false},
        {R"({"version":1,"token":"abcdefgh","ports":[{"protocol":"TCP","port":65536}]})", false},
        {R"({"version":1,"token":"abcdefgh","ports":[{"protocol":"SCTP","port":1}]})", false},
        {R"({"version":1,"token":"abcdefgh","ports":[{"protocol":"TCP","port":"1"}]})", false},
        {R"({"version":1,"token":"abcdefgh","ports":[{"protocol":"TCP","port":1},{"protocol":"TCP","port":1}]})",
         false},
    };
    for (const Case& c : cases) {
        std::string why;
        // Lowercase "tcp" is accepted, and so is an empty port list, but a token of 5 characters
        // or one with a space and "!", version 2, a missing list, port 0 or 65536, a string port,
        // an unknown protocol, or a repeated protocol and port pair are all refused.
        EXPECT_EQ(ProbeRequest::parse(c.body, why).has_value(), c.ok) << c.body;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.body;
        }
    }
    // The port limit is the server's.
    std::string many = R"({"version":1,"token":"abcdefgh","ports":[)";
    for (int p = 1; p <= 5; ++p)
        many += std::string(p > 1 ? "," : "") + R"({"protocol":"TCP","port":)" + std::to_string(p) + "}";
    many += "]}";
    // Reuses why from above; the third argument caps the port count, so five ports pass a cap of 5
    // and fail a cap of 4.
    EXPECT_TRUE(ProbeRequest::parse(many, why, 5));
    EXPECT_FALSE(ProbeRequest::parse(many, why, 4));
    EXPECT_NE(why.find("too many"), std::string::npos);
}

TEST(ProbeReply, RoundTripsAndRefusesDamagedAnswers) {
    ProbeReply reply{"2001:db8::1",
                     {{{ProbeProtocol::tcp, 1}, ProbeOutcome::open},
                      {{ProbeProtocol::tcp, 2}, ProbeOutcome::closed},
                      {{ProbeProtocol::tcp, 3}, ProbeOutcome::filtered},
                      {{ProbeProtocol::udp, 4}, ProbeOutcome::sent}}};
    std::string json = reply.json();
    // The closed outcome is written as the text "forwarded, closed".
    EXPECT_NE(json.find("\"forwarded, closed\""), std::string::npos);
    std::string why;
    auto back = ProbeReply::parse(json, why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->address, "2001:db8::1");
    ASSERT_EQ(back->results.size(), 4u);
    EXPECT_EQ(back->results[1].outcome, ProbeOutcome::closed);
    EXPECT_EQ(back->results[3].port, (ProbePort{ProbeProtocol::udp, 4}));

    for (const char* bad :
         {"", "{}", R"({"address":"nowhere","results":[]})",
          R"({"address":"192.0.2.1","results":[{"protocol":"TCP","port":1,"result":"maybe"}]})",
          R"({"address":"192.0.2.1","results":[{"protocol":"TCP","port":0,"result":"open"}]})"}) {
        // Refused: an empty or field-less body, an address that is not an IP, an unknown result
        // word, and port 0.
        EXPECT_FALSE(ProbeReply::parse(bad, why)) << bad;
    }
    EXPECT_EQ(ProbeReply::errorOf(ProbeReply::errorJson("busy")), "busy");
    // Text that is not JSON yields an empty error rather than failing.
    EXPECT_EQ(ProbeReply::errorOf("not json"), "");
}

// Builds an HTTP/1.0 POST whose Content-Length matches the body; each extraHead line must bring
// its own \r\n.
std::string httpRequest(const std::string& body, const std::string& extraHead = "",
                        const std::string& path = "/probe") {
    return "POST " + path + " HTTP/1.0\r\nHost: x\r\n" + extraHead +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ProbeRequestReader, TakesARequestInAnyPiecesAndJudgesIt) {
    std::string whole = httpRequest(goodBody);
    // Piece sizes 1 and 7 split the head and body at arbitrary points; the whole size feeds it at
    // once.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), whole.size()}) {
        ProbeRequestReader reader;
        ProbeRequestReader::State s = ProbeRequestReader::State::reading;
        for (std::size_t at = 0; at < whole.size(); at += piece)
            s = reader.feed(whole.data() + at, static_cast<int>(std::min(piece, whole.size() - at)));
        ASSERT_EQ(s, ProbeRequestReader::State::complete) << piece;
        EXPECT_EQ(reader.judge("", ProbeRequest::maxPorts, false), 200);
        EXPECT_EQ(reader.request()->ports.size(), 2u);
        // size counts every byte fed, head and body together.
        EXPECT_EQ(reader.size(), static_cast<int>(whole.size()));
    }
}

TEST(ProbeRequestReader, RefusesWithTheFittingStatus) {
    struct Case {
        std::string bytes;
        std::string secret;
        bool proxy;
        int status;
    } cases[] = {
        {httpRequest(goodBody, "", "/other"), "", false, 404},
        {"GET /probe HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "", false, 404},
        {"POST /probe HTTP/1.0\r\n\r\n", "", false, 411},
        {"POST /probe HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", "", false, 413},
        {"POST /probe HTTP/1.0\r\nX: " + std::string(5000, 'a') + "\r\n", "", false, 413},
        {httpRequest("{}"), "", false, 400},
        {httpRequest(goodBody), "s3cret", false, 401},
        {httpRequest(goodBody, "Authorization: Bearer wrong\r\n"), "s3cret", false, 401},
        {httpRequest(goodBody, "Authorization: Bearer s3cret\r\n"), "s3cret", false, 200},
        {httpRequest(goodBody), "", true, 400}, // a named proxy that forwards no address
        {httpRequest(goodBody, "X-Forwarded-For: not-an-address\r\n"), "", true, 400},
        {httpRequest(goodBody, "X-Forwarded-For: 192.0.2.9\r\n"), "", false, 200},
    };
    for (const Case& c : cases) {
        ProbeRequestReader reader;
        reader.feed(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(reader.judge(c.secret, ProbeRequest::maxPorts, c.proxy), c.status) << c.bytes.substr(0, 60);
        if (c.status != 200) {
            EXPECT_FALSE(reader.why().empty());
        } else {
            // Without a named proxy, an X-Forwarded-For header is accepted but ignored.
            EXPECT_FALSE(reader.forwardedFor()); // only a named proxy's header counts
        }
    }
}

TEST(ProbeRequestReader, BelievesOnlyTheAddressTheProxyAppended) {
    // The client wrote the first entry itself; the proxy added the last.
    std::string bytes =
        httpRequest(goodBody, "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-For: 198.51.100.1, 2001:db8::7\r\n");
    ProbeRequestReader reader;
    reader.feed(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(reader.judge("", ProbeRequest::maxPorts, true), 200);
    // Of two header lines, only the last entry of the last one is taken.
    EXPECT_EQ(reader.forwardedFor()->text(), "2001:db8::7");
}

TEST(SourceRateLimit, HoldsABurstRefillsAndForgetsRefilledSources) {
    // Times are in milliseconds here, as the 12000 and 5000 steps show.
    SourceRateLimit limit(120, 120);
    IpAddress a = *IpAddress::parse("192.0.2.1");
    IpAddress b = *IpAddress::parse("192.0.2.2");
    std::int64_t t = 1000;
    // A user checking a dozen mappings five times a minute, for ten minutes, never meets it.
    for (int i = 0; i < 50; ++i, t += 12000)
        ASSERT_TRUE(limit.take(a, 12, t)) << i;
    // A flood meets it, and the budget of another source is its own.
    int granted = 0;
    for (int i = 0; i < 100; ++i)
        granted += limit.take(b, 10, t);
    // b's ten-unit requests are granted 12 times, using up 120, while a's separate budget still
    // grants a request of 10.
    EXPECT_EQ(granted, 12);
    EXPECT_TRUE(limit.take(a, 10, t));
    EXPECT_GE(limit.secondsUntil(b, 10, t), 1);
    // Five seconds later, enough has refilled for another request of 10.
    EXPECT_TRUE(limit.take(b, 10, t + 5000));
    // Once full again, nothing of the source is kept.
    EXPECT_EQ(limit.tracked(), 2u);
    // forgetRefilled drops only sources whose budget is full again: a is full by t + 59000, b not
    // until later, since it spent at t + 5000.
    limit.forgetRefilled(t + 59000);
    EXPECT_EQ(limit.tracked(), 1u); // b spent its budget again 5 s later
    limit.forgetRefilled(t + 65000);
    EXPECT_EQ(limit.tracked(), 0u);
}

TEST(SourceRateLimit, CountsAnIPv6SourceByItsPrefix) {
    SourceRateLimit limit(10, 10);
    EXPECT_TRUE(limit.take(*IpAddress::parse("2001:db8:1:2::1"), 10, 0));
    // The two addresses differ only in the last 64 bits, so they share one budget that the first
    // call emptied.
    EXPECT_FALSE(limit.take(*IpAddress::parse("2001:db8:1:2::ffff"), 1, 0));
    // This address differs in the fourth group, so it has its own full budget.
    EXPECT_TRUE(limit.take(*IpAddress::parse("2001:db8:1:3::1"), 1, 0));
}

TEST(ProbeSecret, ComparesWholeSecrets) {
    EXPECT_TRUE(secretsEqual("abc", "abc"));
    EXPECT_FALSE(secretsEqual("abc", "abd"));
    // A secret and a longer string it begins with are not equal, so the comparison covers the
    // whole length.
    EXPECT_FALSE(secretsEqual("abc", "abcd"));
    EXPECT_FALSE(secretsEqual("", "a"));
}

} // namespace
} // namespace vel
