// SPDX-License-Identifier: MIT
#pragma once

#include "net/IpAddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The packets of PCP (RFC 6887) and NAT-PMP (RFC 6886): building requests and reading answers.
// Nothing here touches a socket; every reader takes any bytes and says why it refuses them.
namespace vel::pcp {

constexpr int serverPort = 5351;   // where a gateway listens
constexpr int announcePort = 5350; // where a gateway multicasts its ANNOUNCE
constexpr std::uint8_t pcpVersion = 2;
constexpr std::uint8_t natPmpVersion = 0;
constexpr std::size_t maxPacket = 1100; // the largest PCP message

enum class Opcode : std::uint8_t { announce = 0, map = 1, peer = 2 };

// PCP result codes.
enum Result : int {
    success = 0,
    unsuppVersion = 1,
    notAuthorized = 2,
    malformedRequest = 3,
    unsuppOpcode = 4,
    unsuppOption = 5,
    malformedOption = 6,
    networkFailure = 7,
    noResources = 8,
    unsuppProtocol = 9,
    userExQuota = 10,
    cannotProvideExternal = 11,
    addressMismatch = 12,
    excessiveRemotePeers = 13,
};

// "NOT_AUTHORIZED" for 2; "" when unknown.
const char* resultName(int code);
// One plain reason for people, English, marked for translation in the context "PortControl";
// "" when unknown. For example ADDRESS_MISMATCH: "this computer is behind another NAT between it
// and the gateway".
const char* resultReason(int code);
// The same for NAT-PMP's result codes (1 UNSUPPORTED_VERSION, 2 NOT_AUTHORIZED, 3
// NETWORK_FAILURE, 4 OUT_OF_RESOURCES, 5 UNSUPPORTED_OPCODE).
const char* natPmpResultName(int code);
const char* natPmpResultReason(int code);

// IANA protocol numbers as PCP carries them.
constexpr std::uint8_t ipTcp = 6;
constexpr std::uint8_t ipUdp = 17;

using Nonce = std::array<std::uint8_t, 12>;
// 96 random bits from the system's generator (getrandom).
Nonce randomNonce();
std::string nonceHex(const Nonce& nonce);
bool parseNonceHex(const std::string& text, Nonce& nonce);

struct MapRequest {
    Nonce nonce{};
    std::uint8_t protocol = ipTcp; // ipTcp or ipUdp
    std::uint16_t internalPort = 0;
    std::uint16_t suggestedExternalPort = 0; // 0: any
    IpAddress suggestedExternalAddress;      // "::" or 0.0.0.0 (IPv4 mapped): any
    IpAddress clientAddress;                 // this computer's address as the gateway sees it
    std::uint32_t lifetime = 0;              // seconds; 0 deletes
    bool preferFailure = false;              // the PREFER_FAILURE option
};

// A MAP request (60 bytes, 64 with PREFER_FAILURE).
std::vector<std::uint8_t> encodeMap(const MapRequest& request);
// An ANNOUNCE request (24 bytes): the probe for a PCP server.
std::vector<std::uint8_t> encodeAnnounce(const IpAddress& clientAddress);

// A PCP answer, as read.
struct Response {
    std::uint8_t version = 0;
    Opcode opcode = Opcode::announce;
    std::uint8_t result = 0;
    std::uint32_t lifetime = 0;
    std::uint32_t epoch = 0;
    // MAP only:
    Nonce nonce{};
    std::uint8_t protocol = 0;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    IpAddress externalAddress;
    // The 36 bytes of MAP data were there (always for a success; an error answer may lack them).
    bool mapData = false;
    // A NAT-PMP server's answer with opcode 0, not 128 + the request's (RFC 6886 before erratum
    // 3618); it answers whatever was asked.
    bool opcodeZero = false;
};

// Reads a PCP answer (the R bit set, version 2, length a multiple of 4, at least 24 bytes, at
// most maxPacket; a MAP answer of success needs its 36 bytes of opcode data). False with `why`
// (English) otherwise. An answer of UNSUPP_VERSION is read at its 24-byte header alone, and a
// NAT-PMP server's answer to a PCP request (version 0) is read as UNSUPP_VERSION of version 0.
bool parseResponse(const std::uint8_t* data, std::size_t size, Response& out, std::string& why);

// NAT-PMP requests: opcode 0 (external address), 1 (map UDP), 2 (map TCP).
std::vector<std::uint8_t> encodeNatPmpExternalAddress();
std::vector<std::uint8_t> encodeNatPmpMap(std::uint8_t protocol, std::uint16_t internalPort,
                                          std::uint16_t suggestedExternalPort, std::uint32_t lifetime);

// A NAT-PMP answer, as read.
struct NatPmpResponse {
    std::uint8_t opcode = 0; // the request's opcode (0, 1 or 2), without the 128
    std::uint16_t result = 0;
    std::uint32_t epoch = 0; // seconds since the gateway's start or reset
    // opcode 0:
    std::uint32_t externalAddress = 0; // network order
    // opcodes 1 and 2:
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;
    bool opcodeZero = false; // answered with opcode 0, not 128 (RFC 6886 before erratum 3618)
};

// Reads a NAT-PMP answer (version 0, opcode 128 + 0, 1 or 2, 12 or 16 bytes as the opcode
// needs; an error answer may be 8 bytes and longer ones are accepted). False with `why`.
bool parseNatPmpResponse(const std::uint8_t* data, std::size_t size, NatPmpResponse& out, std::string& why);

} // namespace vel::pcp
