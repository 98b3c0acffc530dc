// SPDX-License-Identifier: MIT
#include "pcp/PcpWire.h"

#include "base/Translate.h"

#include <cstring>
#include <sys/random.h>

namespace vel::pcp {

namespace {

struct ResultEntry {
    int code;
    const char* name;
    const char* reason;
};

// Each code's name and plain reason. The reasons are only marked for translation here and are
// returned in English.
constexpr ResultEntry pcpResults[] = {
    {success, "SUCCESS", VELMORA_TRANSLATE_NOOP("PortControl", "the gateway did what was asked")},
    {unsuppVersion, "UNSUPP_VERSION",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway does not speak this version of the protocol")},
    {notAuthorized, "NOT_AUTHORIZED",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway lets this computer change only the mappings it made "
                                           "itself, or refuses this request")},
    {malformedRequest, "MALFORMED_REQUEST",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway could not read the request")},
    {unsuppOpcode, "UNSUPP_OPCODE",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway does not offer this kind of request")},
    {unsuppOption, "UNSUPP_OPTION",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway does not support an option the request needs")},
    {malformedOption, "MALFORMED_OPTION",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway could not read an option of the request")},
    {networkFailure, "NETWORK_FAILURE",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway has a network problem (for example no external "
                                           "address yet); try again later")},
    {noResources, "NO_RESOURCES",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway has no room for another mapping just now")},
    {unsuppProtocol, "UNSUPP_PROTOCOL",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway cannot map this protocol")},
    {userExQuota, "USER_EX_QUOTA",
     VELMORA_TRANSLATE_NOOP("PortControl", "this computer has used up its share of mappings on the gateway")},
    {cannotProvideExternal, "CANNOT_PROVIDE_EXTERNAL",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway cannot give the external address or port asked for")},
    {addressMismatch, "ADDRESS_MISMATCH",
     VELMORA_TRANSLATE_NOOP("PortControl", "this computer is behind another NAT between it and the gateway")},
    {excessiveRemotePeers, "EXCESSIVE_REMOTE_PEERS",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway cannot filter for that many remote peers")},
};

constexpr ResultEntry natPmpResults[] = {
    {0, "SUCCESS", VELMORA_TRANSLATE_NOOP("PortControl", "the gateway did what was asked")},
    {1, "UNSUPPORTED_VERSION",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway does not speak this version of the protocol")},
    {2, "NOT_AUTHORIZED",
     VELMORA_TRANSLATE_NOOP("PortControl",
                            "the gateway refuses to map ports (it may be switched off there)")},
    {3, "NETWORK_FAILURE",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway has a network problem (for example no external "
                                           "address yet); try again later")},
    {4, "OUT_OF_RESOURCES",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway has no room for another mapping just now")},
    {5, "UNSUPPORTED_OPCODE",
     VELMORA_TRANSLATE_NOOP("PortControl", "the gateway does not offer this kind of request")},
};

// A linear search; `nullptr` when no entry has the code.
template <std::size_t N> const ResultEntry* find(const ResultEntry (&table)[N], int code) {
    for (const ResultEntry& e : table)
        if (e.code == code)
            return &e;
    return nullptr;
}

// Writes the low 16 bits of `value` big-endian at `at` and `at + 1`; the vector must already be
// long enough.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    put16(out, at, value >> 16);
    put16(out, at + 2, value & 0xffff);
}

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// Always writes 16 bytes, so an IPv4 address must already be held in its IPv4-mapped form.
void putAddress(std::vector<std::uint8_t>& out, std::size_t at, const IpAddress& address) {
    std::memcpy(&out[at], address.bytes().data(), 16);
}

IpAddress getAddress(const std::uint8_t* p) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), p, 16);
    return IpAddress(b);
}

constexpr std::size_t headerSize = 24;
constexpr std::size_t mapDataSize = 36;
constexpr std::uint8_t responseBit = 0x80;
constexpr std::uint8_t optionPreferFailure = 2;

// The 24-byte header: version, opcode with the R bit clear, then reserved bytes left 0, lifetime
// at 4, and the client address at 8. The rest of `total` is zero for the caller to fill.
std::vector<std::uint8_t> header(Opcode opcode, std::uint32_t lifetime, const IpAddress& client,
                                 std::size_t total) {
    std::vector<std::uint8_t> out(total, 0);
    out[0] = pcpVersion;
    out[1] = static_cast<std::uint8_t>(opcode);
    put32(out, 4, lifetime);
    putAddress(out, 8, client);
    return out;
}

// Sets `why` and returns false, so every refusal is a single `return`.
bool refuse(std::string& why, const char* text) {
    why = text;
    return false;
}

} // namespace

const char* resultName(int code) {
    const ResultEntry* e = find(pcpResults, code);
    // An unknown code gives "" rather than null, so the result can always be printed.
    return e ? e->name : "";
}

const char* resultReason(int code) {
    const ResultEntry* e = find(pcpResults, code);
    return e ? e->reason : "";
}

const char* natPmpResultName(int code) {
    const ResultEntry* e = find(natPmpResults, code);
    return e ? e->name : "";
}

const char* natPmpResultReason(int code) {
    const ResultEntry* e = find(natPmpResults, code);
    return e ? e->reason : "";
}

Nonce randomNonce() {
    Nonce nonce{};
    std::size_t filled = 0;
    while (filled < nonce.size()) {
        // Loops until all 12 bytes are filled; a short read moves `filled` on and a failed call is
        // tried again.
        ssize_t n = getrandom(nonce.data() + filled, nonce.size() - filled, 0);
        if (n > 0)
            filled += static_cast<std::size_t>(n);
        // n < 0 is EINTR only for a request this small from an initialised pool: try again.
    }
    return nonce;
}

std::string nonceHex(const Nonce& nonce) {
    // Lowercase, two digits per byte: 24 characters for a nonce.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : nonce) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool parseNonceHex(const std::string& text, Nonce& nonce) {
    // Exactly 24 characters are needed. Either case of digit is accepted, and `nonce` is left
    // unchanged on any failure.
    if (text.size() != nonce.size() * 2)
        return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Nonce out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    nonce = out;
    return true;
}

std::vector<std::uint8_t> encodeMap(const MapRequest& request) {
    // 24 header bytes plus 36 MAP bytes give 60; PREFER_FAILURE adds a 4-byte option with no data,
    // giving 64.
    std::size_t total = headerSize + mapDataSize + (request.preferFailure ? 4 : 0);
    std::vector<std::uint8_t> out = header(Opcode::map, request.lifetime, request.clientAddress, total);
    std::size_t at = headerSize;
    // MAP data: the nonce in its first 12 bytes, the protocol at 12, three reserved bytes, the
    // internal port at 16, the suggested port at 18, and the suggested address at 20.
    std::memcpy(&out[at], request.nonce.data(), request.nonce.size());
    out[at + 12] = request.protocol;
    put16(out, at + 16, request.internalPort);
    put16(out, at + 18, request.suggestedExternalPort);
    putAddress(out, at + 20, request.suggestedExternalAddress);
    if (request.preferFailure)
        out[headerSize + mapDataSize] = optionPreferFailure; // reserved and length stay 0
    return out;
}

std::vector<std::uint8_t> encodeAnnounce(const IpAddress& clientAddress) {
    // Lifetime 0 and no opcode data: an ANNOUNCE request is the header alone.
    return header(Opcode::announce, 0, clientAddress, headerSize);
}

bool parseResponse(const std::uint8_t* data, std::size_t size, Response& out, std::string& why) {
    if (data == nullptr || size < 4)
        return refuse(why, "too short");
    if (size > maxPacket)
        return refuse(why, "longer than any PCP message");
    if (data[0] == natPmpVersion) {
        // A NAT-PMP server's answer to a PCP request: version 0, 128 + opcode, a 16-bit result
        // of UNSUPPORTED_VERSION and its epoch. RFC 6886 had opcode 0 before erratum 3618, and
        // servers built on that text answer so.
        if (!(data[1] & responseBit) && data[1] != 0)
            return refuse(why, "not an answer (R bit clear)");
        if (size < 8)
            return refuse(why, "too short for a NAT-PMP answer");
        // Only UNSUPPORTED_VERSION (1) is accepted, which is what a NAT-PMP server sends back to a
        // version-2 request.
        if (get16(data + 2) != 1)
            return refuse(why, "a NAT-PMP answer other than UNSUPPORTED_VERSION");
        out = Response{};
        out.version = natPmpVersion;
        // With opcode 0 the lower bits give `announce`, not the opcode asked; `opcodeZero` records
        // this.
        out.opcode = static_cast<Opcode>(data[1] & 0x7f);
        out.opcodeZero = data[1] == 0;
        out.result = unsuppVersion;
        out.epoch = get32(data + 4);
        return true;
    }
    if (!(data[1] & responseBit))
        return refuse(why, "not an answer (R bit clear)");
    if (size < headerSize)
        return refuse(why, "too short");
    if (size % 4 != 0)
        return refuse(why, "length not a multiple of 4");
    std::uint8_t opcode = data[1] & 0x7f;
    // Opcodes above PEER (2) are refused.
    if (opcode > static_cast<std::uint8_t>(Opcode::peer))
        return refuse(why, "unknown opcode");
    Response r;
    r.version = data[0];
    r.opcode = static_cast<Opcode>(opcode);
    r.result = data[3];
    r.lifetime = get32(data + 4);
    r.epoch = get32(data + 8);
    // The answer is returned before the version check, so a server of another version can name its
    // own.
    if (r.result == unsuppVersion) {
        // The version field names the server's own version; nothing else can be relied on.
        out = r;
        return true;
    }
    if (r.version != pcpVersion)
        return refuse(why, "unsupported version");
    std::size_t at = headerSize;
    if (r.opcode == Opcode::map) {
        // A short MAP error answer leaves `mapData` false and `at` at 24, so any bytes after the
        // header are read as options.
        if (size >= headerSize + mapDataSize) {
            const std::uint8_t* p = data + headerSize;
            std::memcpy(r.nonce.data(), p, r.nonce.size());
            r.protocol = p[12];
            r.internalPort = get16(p + 16);
            r.externalPort = get16(p + 18);
            r.externalAddress = getAddress(p + 20);
            r.mapData = true;
            at += mapDataSize;
        } else if (r.result == success) {
            return refuse(why, "a MAP answer without its opcode data");
        }
    } else if (r.opcode == Opcode::peer) {
        // PEER data (56 bytes) is never asked for; only its length matters for the options.
        if (size < headerSize + 56) {
            if (r.result == success)
                return refuse(why, "a PEER answer without its opcode data");
            // A short PEER error answer skips the option walk entirely.
            at = size;
        } else {
            at += 56;
        }
    }
    // Options: code, reserved, 16-bit length, then the data padded to 4 bytes.
    while (at < size) {
        if (size - at < 4)
            return refuse(why, "option header cut off");
        std::size_t length = get16(data + at + 2);
        std::size_t padded = (length + 3) & ~std::size_t{3};
        if (padded > size - at - 4)
            return refuse(why, "option runs past the end");
        at += 4 + padded;
    }
    out = r;
    return true;
}

std::vector<std::uint8_t> encodeNatPmpExternalAddress() {
    // Version 0 and opcode 0 alone: a 2-byte request.
    return {natPmpVersion, 0};
}

std::vector<std::uint8_t> encodeNatPmpMap(std::uint8_t protocol, std::uint16_t internalPort,
                                          std::uint16_t suggestedExternalPort, std::uint32_t lifetime) {
    std::vector<std::uint8_t> out(12, 0);
    out[0] = natPmpVersion;
    // UDP maps with opcode 1, and any other protocol with opcode 2 (TCP). Bytes 2 and 3 stay
    // reserved at 0.
    out[1] = protocol == ipUdp ? 1 : 2;
    put16(out, 4, internalPort);
    put16(out, 6, suggestedExternalPort);
    put32(out, 8, lifetime);
    return out;
}

bool parseNatPmpResponse(const std::uint8_t* data, std::size_t size, NatPmpResponse& out, std::string& why) {
    if (data == nullptr || size < 8)
        return refuse(why, "too short");
    if (size > maxPacket)
        return refuse(why, "too long");
    if (data[0] != natPmpVersion)
        return refuse(why, "not NAT-PMP (version is not 0)");
    // Opcode 0 for the external address answer: the mistake of RFC 6886 before erratum 3618. A
    // request of opcode 0 is 2 bytes, so this is an answer.
    const bool opcodeZero = data[1] == 0 && size >= 12;
    if (!(data[1] & responseBit) && !opcodeZero)
        return refuse(why, "not an answer (opcode below 128)");
    NatPmpResponse r;
    r.opcode = data[1] & 0x7f;
    r.opcodeZero = opcodeZero;
    if (r.opcode > 2)
        return refuse(why, "unknown opcode");
    r.result = get16(data + 2);
    r.epoch = get32(data + 4);
    // The external-address answer needs 12 bytes; the map answers need 16.
    std::size_t needed = r.opcode == 0 ? 12 : 16;
    if (size < needed) {
        // An error answer may stop after the epoch.
        if (r.result == 0)
            return refuse(why, "too short for its opcode");
        out = r;
        return true;
    }
    if (r.opcode == 0) {
        // Copied as is, so `externalAddress` keeps network order.
        std::memcpy(&r.externalAddress, data + 8, 4);
    } else {
        r.internalPort = get16(data + 8);
        r.externalPort = get16(data + 10);
        r.lifetime = get32(data + 12);
    }
    out = r;
    return true;
}

} // namespace vel::pcp
