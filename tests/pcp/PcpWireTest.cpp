// SPDX-License-Identifier: MIT
#include "pcp/PcpWire.h"
#include "pcp/PortControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vel;
using namespace vel::pcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Shared by the encoder test and the mapSuccess fixture, so a parsed answer's nonce can be
// compared with an encoded request's; in both layouts it fills the 12 bytes from offset 24 to 35,
// right after the 24-byte header.
constexpr Nonce testNonce{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

// A MAP success as a gateway sends it: TCP 1234 -> 1.2.3.4:1234, lifetime 500, epoch 0x66fda1ee.
const Bytes mapSuccess = {
    0x02, 0x81, 0x00, 0x00, 0x00, 0x00, 0x01, 0xf4, 0x66, 0xfd, 0xa1, 0xee, // header
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, // nonce
    0x06, 0x00, 0x00, 0x00, 0x04, 0xd2, 0x04, 0xd2,                         // TCP, ports
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x01, 0x02, 0x03, 0x04,
};

// Takes the vector by value and returns the changed copy, so one fixture can seed many malformed
// cases without the cases changing one another; nesting it, as in with(with(b, 0, 2), 1, 0x81),
// sets the version and the opcode together.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

// Copy of b cut short or padded with zero bytes to the given size; the cases use it for truncated
// packets, lengths that are not a multiple of 4, and packets beyond maxPacket.
Bytes resized(Bytes b, std::size_t size) {
    b.resize(size, 0);
    return b;
}

} // namespace

TEST(PcpEncode, MapRequestLayout) {
    MapRequest r;
    r.nonce = testNonce;
    r.protocol = ipTcp;
    r.internalPort = 1234;
    r.suggestedExternalPort = 1234;
    r.suggestedExternalAddress = IpAddress::fromV4(0);
    r.clientAddress = *IpAddress::parse("192.168.0.6");
    r.lifetime = 1000;
    const Bytes expected = {
        0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8, // version, opcode, reserved, lifetime
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xc0, 0xa8, 0x00, 0x06,
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, // nonce
        0x06, 0x00, 0x00, 0x00, 0x04, 0xd2, 0x04, 0xd2,                         // TCP, ports
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(encodeMap(r), expected);

    // PREFER_FAILURE is option 2 with no data; an IPv6 client and UDP land in the same fields.
    r.preferFailure = true;
    // Offset 36 is the protocol byte after the nonce, so UDP changes only that byte, to 0x11 (17).
    r.protocol = ipUdp;
    r.clientAddress = *IpAddress::parse("2001:db8::2");
    Bytes withOption = expected;
    withOption[36] = 0x11;
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    // An IPv6 client fills all 16 bytes of the client field at offset 8, with no ::ffff: prefix.
    std::copy(v6.begin(), v6.end(), withOption.begin() + 8);
    // The option follows the MAP body: code 2, a reserved byte and a 16-bit length of 0, growing
    // the request from 60 to 64 bytes.
    withOption.insert(withOption.end(), {0x02, 0x00, 0x00, 0x00});
    EXPECT_EQ(encodeMap(r), withOption);
}

TEST(PcpEncode, AnnounceAndNatPmpLayouts) {
    Bytes announce(24, 0);
    announce[0] = 2;
    announce[18] = announce[19] = 0xff;
    announce[20] = 10;
    announce[23] = 2;
    EXPECT_EQ(encodeAnnounce(*IpAddress::parse("10.0.0.2")), announce);

    // NAT-PMP requests have version 0; the external address request is only the version and opcode
    // 0.
    EXPECT_EQ(encodeNatPmpExternalAddress(), (Bytes{0x00, 0x00}));
    // NAT-PMP map layout: version 0, opcode (2 for TCP and 1 for UDP, as these two cases show),
    // two reserved bytes, internal port, suggested external port and a 32-bit lifetime. Here 1234
    // is 0x04d2, 1000 is 0x03e8 and 5000 is 0x1388.
    EXPECT_EQ(encodeNatPmpMap(ipTcp, 1234, 1234, 1000),
              (Bytes{0x00, 0x02, 0x00, 0x00, 0x04, 0xd2, 0x04, 0xd2, 0x00, 0x00, 0x03, 0xe8}));
    EXPECT_EQ(encodeNatPmpMap(ipUdp, 5000, 0, 0),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// Opcode byte 0x81 is MAP (1) with the response bit 0x80 set; bytes 4 to 7 hold lifetime 0x1f4
// (500), and bytes 8 to 11 hold the epoch.
TEST(PcpParse, MapSuccessFields) {
    Response r;
    std::string why;
    ASSERT_TRUE(parseResponse(mapSuccess.data(), mapSuccess.size(), r, why)) << why;
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.opcode, Opcode::map);
    EXPECT_EQ(r.result, success);
    EXPECT_EQ(r.lifetime, 500u);
    EXPECT_EQ(r.epoch, 0x66fda1eeu);
    // mapData is set only when the 36-byte MAP body followed the header.
    EXPECT_TRUE(r.mapData);
    EXPECT_EQ(r.nonce, testNonce);
    EXPECT_EQ(r.protocol, ipTcp);
    EXPECT_EQ(r.internalPort, 1234);
    EXPECT_EQ(r.externalPort, 1234);
    EXPECT_EQ(r.externalAddress.text(), "1.2.3.4");

    // Well-formed options after the MAP data are skipped.
    Bytes withOptions = mapSuccess;
    // Two options: code 2 with length 0, then code 3 with length 5, whose data 1 to 5 is padded
    // with three zero bytes. These 16 bytes end exactly at the packet's end only if the padding is
    // stepped over along with the stated length.
    withOptions.insert(withOptions.end(),
                       {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0});
    EXPECT_TRUE(parseResponse(withOptions.data(), withOptions.size(), r, why)) << why;
}

// A version-0 NAT-PMP answer and a PCP answer naming a version the server does speak must both
// parse as UNSUPP_VERSION with no MAP data, rather than being refused as malformed.
TEST(PcpParse, UnsupportedVersionFromEitherServer) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint8_t version;
        Opcode opcode;
    } cases[] = {
        // A NAT-PMP-only server answering a PCP MAP: version 0, 128 + 1, 16-bit result 1.
        {"NAT-PMP server", {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 0, Opcode::map},
        {"NAT-PMP server, ANNOUNCE, with epoch and address",
         {0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 1, 2, 3, 4},
         0,
         Opcode::announce},
        // RFC 6886 before erratum 3618: opcode 0, not 128 + the request's.
        {"NAT-PMP server, opcode 0", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 0, Opcode::announce},
        // A PCP server answering a version it does not speak names its own version, header only.
        {"PCP server", with(with(Bytes(24, 0), 0, 2), 1, 0x81), 2, Opcode::map},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the PCP case is 24 bytes long; its result byte at offset 3 becomes 1, which must
        // read as unsuppVersion, the same value the NAT-PMP cases carry in their 16-bit result.
        if (c.bytes.size() == 24)
            c.bytes[3] = 1;
        Response r;
        std::string why;
        ASSERT_TRUE(parseResponse(c.bytes.data(), c.bytes.size(), r, why)) << why;
        EXPECT_EQ(r.result, unsuppVersion);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.opcode, c.opcode);
        EXPECT_FALSE(r.mapData);
        // opcodeZero marks only the answers whose opcode byte was 0, not 128 plus an opcode.
        EXPECT_EQ(r.opcodeZero, c.bytes[1] == 0);
    }
    // Opcode 0 is an answer only from NAT-PMP's version: a PCP request (R bit clear) is none.
    Response r;
    std::string why;
    // Version 2 with opcode byte 0 has the response bit clear, which makes it a request, so no
    // answer is parsed.
    EXPECT_FALSE(parseResponse(with(Bytes(24, 0), 0, 2).data(), 24, r, why));
}

// Every case must be refused and must also leave a non-empty reason in why, which the caller can
// report.
TEST(PcpParse, RefusesMalformedAnswers) {
    Bytes announceOk = with(with(Bytes(24, 0), 0, 2), 1, 0x80);
    Bytes optionOverrun = mapSuccess;
    // Option code 1 claims 0x10 (16) bytes of data, but only its 4-byte option header follows, so
    // the option would run past the end of the packet.
    optionOverrun.insert(optionOverrun.end(), {0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0});
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"3 bytes", {0x02, 0x81, 0x00}},
        {"header cut short", resized(announceOk, 20)},
        {"R bit clear (a request)", with(announceOk, 1, 0x00)},
        {"R bit clear on a MAP", with(mapSuccess, 1, 0x01)},
        {"version 1", with(announceOk, 0, 1)},
        {"version 3", with(announceOk, 0, 3)},
        {"unknown opcode", with(announceOk, 1, 0x85)},
        {"length not a multiple of 4", resized(mapSuccess, 62)},
        {"header length not a multiple of 4", resized(announceOk, 26)},
        {"oversize", resized(mapSuccess, maxPacket + 4)},
        {"MAP success without its data", with(announceOk, 1, 0x81)},
        {"MAP success with half its data", resized(with(announceOk, 1, 0x81), 40)},
        {"PEER success without its data", with(announceOk, 1, 0x82)},
        {"option runs past the end", optionOverrun},
        {"NAT-PMP answer other than UNSUPPORTED_VERSION", {0x00, 0x81, 0x00, 0x02, 0, 0, 0, 0}},
        {"NAT-PMP answer too short", {0x00, 0x81, 0x00, 0x01}},
        {"NAT-PMP request", {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0}},
    };
    // One fresh Response and reason per case, so a reason left over from an earlier case cannot
    // satisfy the check on why.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r;
        std::string why;
        EXPECT_FALSE(parseResponse(c.bytes.data(), c.bytes.size(), r, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(PcpParse, MapErrorMayComeWithOrWithoutData) {
    // Byte 3 is the low byte of the result field, so this turns the success into NO_RESOURCES
    // while keeping the nonce and the MAP body.
    Bytes withData = with(mapSuccess, 3, noResources);
    Response r;
    std::string why;
    ASSERT_TRUE(parseResponse(withData.data(), withData.size(), r, why)) << why;
    EXPECT_EQ(r.result, noResources);
    EXPECT_TRUE(r.mapData);
    EXPECT_EQ(r.nonce, testNonce);

    // 24 bytes keeps only the header; an error answer that stops there still parses, with mapData
    // false.
    Bytes headerOnly = resized(withData, 24);
    ASSERT_TRUE(parseResponse(headerOnly.data(), headerOnly.size(), r, why)) << why;
    EXPECT_EQ(r.result, noResources);
    EXPECT_FALSE(r.mapData);
}

TEST(NatPmpParse, Answers) {
    const Bytes external = {0x00, 0x80, 0x00, 0x00, 0x66, 0xfd, 0xa1, 0xee, 0x01, 0x02, 0x03, 0x04};
    NatPmpResponse r;
    std::string why;
    ASSERT_TRUE(parseNatPmpResponse(external.data(), external.size(), r, why)) << why;
    EXPECT_EQ(r.opcode, 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.epoch, 0x66fda1eeu);
    EXPECT_EQ(IpAddress::fromV4(r.externalAddress).text(), "1.2.3.4");
    EXPECT_FALSE(r.opcodeZero);
    // The same with opcode 0 (RFC 6886 before erratum 3618).
    Bytes zero = external;
    // With opcode byte 0 the answer is still read as opcode 0, but flagged, so the caller can tell
    // the two answer styles apart.
    zero[1] = 0x00;
    ASSERT_TRUE(parseNatPmpResponse(zero.data(), zero.size(), r, why)) << why;
    EXPECT_EQ(r.opcode, 0);
    EXPECT_TRUE(r.opcodeZero);
    EXPECT_EQ(IpAddress::fromV4(r.externalAddress).text(), "1.2.3.4");

    // Map answer, 16 bytes: opcode 0x82, then internal port 0x04d2 (1234), external port 0x04d3
    // (1235) and lifetime 0x1f4 (500).
    const Bytes map = {0x00, 0x82, 0x00, 0x00, 0x66, 0xfd, 0xa1, 0xee,
                       0x04, 0xd2, 0x04, 0xd3, 0x00, 0x00, 0x01, 0xf4};
    ASSERT_TRUE(parseNatPmpResponse(map.data(), map.size(), r, why)) << why;
    EXPECT_EQ(r.opcode, 2);
    EXPECT_EQ(r.internalPort, 1234);
    EXPECT_EQ(r.externalPort, 1235);
    EXPECT_EQ(r.lifetime, 500u);

    // An error answer may stop after the epoch; longer answers are read at their known part.
    const Bytes shortError = {0x00, 0x81, 0x00, 0x03, 0x00, 0x00, 0x00, 0x09};
    // Eight bytes: opcode 0x81, result 3, epoch 9. With a non-zero result, nothing after the epoch
    // is needed.
    ASSERT_TRUE(parseNatPmpResponse(shortError.data(), shortError.size(), r, why)) << why;
    EXPECT_EQ(r.opcode, 1);
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.epoch, 9u);
    // Padded to 20 bytes with 0xee; the first 16 bytes are read and the rest are ignored rather
    // than refused.
    Bytes longer = map;
    longer.resize(20, 0xee);
    EXPECT_TRUE(parseNatPmpResponse(longer.data(), longer.size(), r, why)) << why;
}

// Each case is short by the amount its opcode needs, carries the wrong version, is a request, or
// is too large. For example, an external address answer needs 12 bytes and a map answer 16, so
// cuts to 8 and 12 are refused.
TEST(NatPmpParse, RefusesMalformedAnswers) {
    const Bytes map = {0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                       0x04, 0xd2, 0x04, 0xd2, 0x00, 0x00, 0x01, 0xf4};
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"7 bytes", resized(map, 7)},
        {"PCP version", with(map, 0, 2)},
        {"a request (opcode below 128)", with(map, 1, 0x02)},
        {"an external address request", {0x00, 0x00}},
        {"opcode 0 cut to 8 bytes", resized(with(map, 1, 0x00), 8)},
        {"unknown opcode", with(map, 1, 0x83)},
        {"map success cut to 12 bytes", resized(map, 12)},
        {"external address success cut to 8 bytes", resized(with(map, 1, 0x80), 8)},
        {"oversize", resized(map, maxPacket + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatPmpResponse r;
        std::string why;
        EXPECT_FALSE(parseNatPmpResponse(c.bytes.data(), c.bytes.size(), r, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(PcpParse, AnnounceOnlyAsUnsolicitedSuccess) {
    // parseAnnounce gives an epoch only for a version-2 ANNOUNCE response with result 0; bytes 8
    // to 11 hold the epoch, so setting byte 11 to 42 makes it 42.
    Bytes announce = with(with(Bytes(24, 0), 0, 2), 1, 0x80);
    announce[11] = 42; // epoch
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"ANNOUNCE success", announce, true},
        {"with trailing options",
         [&] {
             // The lambda is called at once, so this case holds the announcement plus one 4-byte
             // option with no data.
             Bytes b = announce;
             b.insert(b.end(), {0x02, 0, 0, 0});
             return b;
         }(),
         true},
        {"a request", with(announce, 1, 0x00), false},
        {"an error result", with(announce, 3, 1), false},
        {"another opcode", mapSuccess, false},
        {"NAT-PMP UNSUPPORTED_VERSION", {0x00, 0x80, 0x00, 0x01, 0, 0, 0, 42}, false},
        {"version 3, result 0", with(announce, 0, 3), false},
        {"short", resized(announce, 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto epoch = parseAnnounce(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(epoch.has_value(), c.ok);
        if (epoch) {
            EXPECT_EQ(*epoch, 42u);
        }
    }
}

// What the restart listener takes: a PCP ANNOUNCE, or NAT-PMP's gratuitous external address
// answer (RFC 6886 3.2.1), with the epoch and, for NAT-PMP, the address it names.
TEST(PcpParse, AnnouncementOfEitherProtocol) {
    // parseAnnouncement takes either a PCP ANNOUNCE or a NAT-PMP external address answer with
    // result 0, and returns which protocol sent it together with the epoch.
    Bytes announce = with(with(Bytes(24, 0), 0, 2), 1, 0x80);
    announce[11] = 42;
    const Bytes natPmp = {0x00, 0x80, 0x00, 0x00, 0, 0, 0, 42, 11, 22, 33, 44};
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        PortControlProtocol protocol;
        const char* external;
    } cases[] = {
        {"PCP ANNOUNCE", announce, true, PortControlProtocol::pcp, ""},
        {"NAT-PMP external address", natPmp, true, PortControlProtocol::natPmp, "11.22.33.44"},
        {"NAT-PMP with trailing bytes", resized(natPmp, 16), true, PortControlProtocol::natPmp,
         "11.22.33.44"},
        {"NAT-PMP error result", with(natPmp, 3, 3), false, {}, ""},
        {"NAT-PMP map answer", with(resized(natPmp, 16), 1, 0x81), false, {}, ""},
        {"NAT-PMP request", Bytes{0x00, 0x00}, false, {}, ""},
        // A server that answers with opcode 0 (RFC 6886 before erratum 3618) announces so too.
        {"NAT-PMP answer with opcode 0", with(natPmp, 1, 0x00), true, PortControlProtocol::natPmp,
         "11.22.33.44"},
        {"NAT-PMP cut to 8 bytes", resized(natPmp, 8), false, {}, ""},
        {"version 1", with(natPmp, 0, 1), false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = parseAnnouncement(c.bytes.data(), c.bytes.size());
        // ASSERT rather than EXPECT, so that a case which parses when it should not does not go on
        // to read an empty optional.
        ASSERT_EQ(a.has_value(), c.ok);
        if (!a)
            continue;
        EXPECT_EQ(a->protocol, c.protocol);
        EXPECT_EQ(a->epoch, 42u);
        // A PCP ANNOUNCE carries no address, so an absent address is compared as the empty string.
        EXPECT_EQ(a->externalAddress ? a->externalAddress->text() : std::string(), c.external);
    }
}

TEST(PcpResults, EveryCodeHasNameAndReason) {
    // PCP result codes 0 to 13 and NAT-PMP codes 0 to 5 each need a non-empty name and reason.
    // Codes outside those ranges return empty strings, not null, so EXPECT_STREQ can compare them
    // with "".
    for (int code = 0; code <= 13; ++code) {
        SCOPED_TRACE(code);
        EXPECT_STRNE(resultName(code), "");
        EXPECT_STRNE(resultReason(code), "");
    }
    for (int code = 0; code <= 5; ++code) {
        SCOPED_TRACE(code);
        EXPECT_STRNE(natPmpResultName(code), "");
        EXPECT_STRNE(natPmpResultReason(code), "");
    }
    for (int code : {-1, 14, 255}) {
        EXPECT_STREQ(resultName(code), "");
        EXPECT_STREQ(resultReason(code), "");
    }
    EXPECT_STREQ(natPmpResultName(6), "");
    // Named constants map to the names the failure texts print; the failure cases in
    // PortControlTest give 12 and 11 as these two codes.
    EXPECT_STREQ(resultName(addressMismatch), "ADDRESS_MISMATCH");
    EXPECT_STREQ(resultName(cannotProvideExternal), "CANNOT_PROVIDE_EXTERNAL");
    EXPECT_STREQ(natPmpResultName(1), "UNSUPPORTED_VERSION");
    EXPECT_STREQ(natPmpResultName(4), "OUT_OF_RESOURCES");
}

TEST(PcpNonce, HexRoundTripAndRandomness) {
    // nonceHex writes 24 lowercase hex digits, two for each nonce byte.
    EXPECT_EQ(nonceHex(testNonce), "112233445566778899aabbcc");
    Nonce n{};
    // Uppercase digits are accepted when parsing.
    ASSERT_TRUE(parseNonceHex("112233445566778899AABBCC", n));
    EXPECT_EQ(n, testNonce);
    // Refused inputs: empty, 23 digits, 25 digits, a non-hex 'g', and a leading space. On each
    // refusal the output nonce must keep its earlier value.
    for (const char* bad : {"", "112233445566778899aabbc", "112233445566778899aabbccd",
                            "112233445566778899aabbcg", " 12233445566778899aabbcc"}) {
        Nonce untouched = testNonce;
        EXPECT_FALSE(parseNonceHex(bad, untouched)) << bad;
        EXPECT_EQ(untouched, testNonce);
    }
    // Two draws are expected to differ; with 12 random bytes an equal pair is only a remote
    // chance.
    EXPECT_NE(randomNonce(), randomNonce());
}
