// SPDX-License-Identifier: MIT
#include "outside/StunClient.h"

#include "base/Exceptions.h"
#include "net/Socket.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {

namespace {

constexpr std::uint32_t magicCookie = 0x2112A442;
constexpr std::uint16_t bindingRequestType = 0x0001;
constexpr std::uint16_t bindingSuccess = 0x0101;
constexpr std::uint16_t bindingError = 0x0111;
constexpr std::uint16_t attrMappedAddress = 0x0001;
constexpr std::uint16_t attrXorMappedAddress = 0x0020;
constexpr std::uint16_t attrErrorCode = 0x0009;
constexpr std::size_t headerSize = 20;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The comprehension-required attributes (below 0x8000) that a Binding answer may carry and this
// client may pass over: those of RFC 8489 and the old RFC 3489 ones some servers still send.
bool knownRequired(std::uint16_t type) {
    switch (type) {
    case 0x0001: // MAPPED-ADDRESS
    case 0x0004: // SOURCE-ADDRESS (RFC 3489)
    case 0x0005: // CHANGED-ADDRESS (RFC 3489)
    case 0x0006: // USERNAME
    case 0x0008: // MESSAGE-INTEGRITY
    case 0x0009: // ERROR-CODE
    case 0x000A: // UNKNOWN-ATTRIBUTES
    case 0x0014: // REALM
    case 0x0015: // NONCE
    case 0x001C: // MESSAGE-INTEGRITY-SHA256
    case 0x001D: // PASSWORD-ALGORITHM
    case 0x001E: // USERHASH
    case 0x0020: // XOR-MAPPED-ADDRESS
        return true;
    default:
        return false;
    }
}

// An address attribute's value; `xorWith` (20 bytes: cookie and id) undoes XOR-MAPPED-ADDRESS.
std::optional<StunMapping> readAddress(const std::uint8_t* v, std::size_t length,
                                       const std::uint8_t* xorWith) {
    // The value is one reserved byte, one family byte (1 for IPv4, 2 for IPv6), a 16-bit port,
    // then 4 or 16 address bytes; any other length is refused.
    if (length < 4)
        return std::nullopt;
    std::uint8_t family = v[1];
    std::size_t addressLength = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
    if (addressLength == 0 || length != 4 + addressLength)
        return std::nullopt;
    int port = be16(v + 2);
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t raw[16];
    std::memcpy(raw, v + 4, addressLength);
    // XOR-MAPPED-ADDRESS XORs the port with the upper half of the magic cookie and the address
    // with the bytes from offset 4 on: the cookie alone for IPv4, and cookie plus transaction id
    // for IPv6.
    if (xorWith) {
        port ^= 0x2112;
        for (std::size_t i = 0; i < addressLength; ++i)
            raw[i] ^= xorWith[i];
    }
    StunMapping m;
    if (addressLength == 4) {
        std::uint32_t networkOrder;
        // The four bytes are copied unchanged, so `fromV4` receives them in network order.
        std::memcpy(&networkOrder, raw, 4);
        m.address = IpAddress::fromV4(networkOrder);
    } else {
        std::memcpy(bytes.data(), raw, 16);
        m.address = IpAddress(bytes);
    }
    m.port = port;
    return m;
}

} // namespace

std::string StunMapping::text() const {
    // An IPv6 address is put in brackets so that its colons are not read as the port separator.
    if (address.isV4())
        return address.text() + ":" + std::to_string(port);
    return "[" + address.text() + "]:" + std::to_string(port);
}

StunClient::StunClient() = default;

StunClient::~StunClient() {
    // The socket exists only after the first `askOne`, so an object that never asked has nothing
    // to close.
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<std::uint8_t> StunClient::bindingRequest(const TransactionId& id) {
    // The zero fill also leaves the message length at bytes 2 and 3 at 0.
    std::vector<std::uint8_t> out(headerSize, 0);
    out[0] = bindingRequestType >> 8;
    out[1] = bindingRequestType & 0xff;
    // Length 0: a plain Binding request carries no attributes.
    out[4] = (magicCookie >> 24) & 0xff;
    out[5] = (magicCookie >> 16) & 0xff;
    out[6] = (magicCookie >> 8) & 0xff;
    out[7] = magicCookie & 0xff;
    // Bytes 8 to 19 hold the transaction id; an answer must echo it, and `isAnswerTo` checks that.
    std::memcpy(out.data() + 8, id.data(), id.size());
    return out;
}

bool StunClient::isAnswerTo(const std::uint8_t* data, std::size_t size, const TransactionId& id) {
    // A STUN message starts with two zero bits and carries the magic cookie at bytes 4 to 7; both
    // checks, with the type and the 12-byte transaction id at bytes 8 to 19, keep other datagrams
    // out.
    if (!data || size < headerSize || (data[0] & 0xC0) != 0 || be32(data + 4) != magicCookie)
        return false;
    std::uint16_t type = be16(data);
    return (type == bindingSuccess || type == bindingError) &&
           std::memcmp(data + 8, id.data(), id.size()) == 0;
}

std::optional<StunMapping> StunClient::parseBindingResponse(const std::uint8_t* data, std::size_t size,
                                                            const TransactionId& id, std::string& why) {
    if (!isAnswerTo(data, size, id)) {
        why = "not an answer to this request";
        return std::nullopt;
    }
    std::size_t length = be16(data + 2);
    // The header's length counts only the attributes. It must be a multiple of 4 and must match
    // the datagram exactly, so a truncated or padded datagram is refused.
    if (length % 4 != 0 || headerSize + length != size) {
        why = "damaged STUN message (length)";
        return std::nullopt;
    }
    std::uint16_t type = be16(data);
    std::optional<StunMapping> xorMapped, mapped;
    std::string error;
    std::size_t at = headerSize;
    while (at < size) {
        if (size - at < 4) {
            why = "damaged STUN message (attribute)";
            return std::nullopt;
        }
        std::uint16_t attr = be16(data + at);
        std::size_t attrLength = be16(data + at + 2);
        // Values are padded to a 4-byte boundary that the length field leaves out. For example, a
        // length of 5 gives 8 bytes before the next attribute.
        std::size_t padded = (attrLength + 3) & ~std::size_t(3);
        if (padded > size - at - 4) {
            why = "damaged STUN message (attribute length)";
            return std::nullopt;
        }
        const std::uint8_t* v = data + at + 4;
        // Only the first XOR-MAPPED-ADDRESS is read; later ones are passed over. A damaged one
        // fails the whole answer.
        if (attr == attrXorMappedAddress && !xorMapped) {
            xorMapped = readAddress(v, attrLength, data + 4);
            if (!xorMapped) {
                why = "damaged XOR-MAPPED-ADDRESS";
                return std::nullopt;
            }
        } else if (attr == attrMappedAddress && !mapped) {
            // A damaged MAPPED-ADDRESS leaves `mapped` empty without failing, so a later
            // MAPPED-ADDRESS may still be read.
            mapped = readAddress(v, attrLength, nullptr);
        } else if (attr == attrErrorCode && attrLength >= 4) {
            // The class is the low three bits of byte 2 and the number is byte 3. For example,
            // class 4 and number 1 give 401. The reason text follows from byte 4 on.
            int code = (v[2] & 0x07) * 100 + v[3];
            std::string reason(reinterpret_cast<const char*>(v + 4), attrLength - 4);
            // Control characters in the server's reason become '?' before the text reaches `why`.
            for (char& c : reason)
                if (static_cast<unsigned char>(c) < 32 || c == 127)
                    c = '?';
            error = std::to_string(code) + (reason.empty() ? "" : " " + reason);
        } else if (attr < 0x8000 && !knownRequired(attr) && type == bindingSuccess) {
            why = "unknown attribute that must be understood";
            return std::nullopt;
        }
        at += 4 + padded;
    }
    if (type == bindingError) {
        why = "the STUN server answered with an error" + (error.empty() ? std::string() : ": " + error);
        return std::nullopt;
    }
    // XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS whatever their order in the message.
    if (xorMapped)
        return xorMapped;
    if (mapped)
        return mapped;
    why = "the STUN answer holds no address";
    return std::nullopt;
}

std::vector<StunAnswer> StunClient::ask(const std::vector<std::string>& servers) {
    std::vector<StunAnswer> out;
    for (const std::string& s : servers)
        out.push_back(askOne(s));
    return out;
}

StunAnswer StunClient::askOne(const std::string& server) {
    StunAnswer answer;
    answer.server = server;
    SocketAddress to;
    try {
        // A host that does not resolve leaves an address of 0. A text that cannot be read as an
        // address throws, which gives the second message below.
        if (!to.setFromText(server.c_str(), defaultPort) || to.address() == 0) {
            answer.error = "the STUN server's name does not resolve";
            return answer;
        }
    } catch (Exception&) {
        answer.error = "not a STUN server address: " + server;
        return answer;
    }
    // No port in the text means the STUN default of 3478.
    if (to.port() == 0)
        to.setPort(defaultPort);
    answer.serverAddress = to.toDottedText().c_str() + std::string(":") + std::to_string(to.port());
    try {
        // The socket is made once and reused for every server, so all requests leave from one
        // local port and their mappings can be compared.
        if (fd_ < 0) {
            fd_ = createSocket(false, AF_INET);
            SocketAddress any;
            bindSocket(fd_, any);
            localPort_ = localAddress(fd_).port();
        }
        TransactionId id;
        // The transaction id comes from the system's generator; a short read gives up instead of
        // sending a guessable id.
        if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
            answer.error = "no random numbers for the transaction";
            return answer;
        }
        std::vector<std::uint8_t> request = bindingRequest(id);
        int rto = initialRtoMs;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            sendDatagram(fd_, to, reinterpret_cast<const char*>(request.data()),
                         static_cast<int>(request.size()));
            // RFC 8489's last wait is a multiple of the first RTO (Rm); 4 keeps a dead server
            // from holding a check for long.
            int wait = attempt + 1 < attempts ? rto : 4 * initialRtoMs;
            std::int64_t end = currentTimeMillis() + wait;
            for (;;) {
                // Each ignored datagram starts another receive with only the time left, so stray
                // traffic never stretches an attempt past its end.
                int left = static_cast<int>(end - currentTimeMillis());
                if (left <= 0)
                    break;
                std::uint8_t buf[1500];
                SocketAddress from;
                int n = 0;
                try {
                    n = receiveDatagram(fd_, from, reinterpret_cast<char*>(buf), sizeof buf, left);
                } catch (ConnectException&) {
                    answer.error =
                        "the STUN server refused (nothing listens at " + answer.serverAddress + ")";
                    return answer;
                } catch (NoConnectionException&) {
                    // This condition is passed over, and the wait goes on until its end.
                    continue;
                } catch (SocketException& e) {
                    if (e.code() == ECONNREFUSED) {
                        answer.error =
                            "the STUN server refused (nothing listens at " + answer.serverAddress + ")";
                        return answer;
                    }
                    continue; // an oversized or damaged datagram: not the answer
                }
                // Nothing received in the time left ends this attempt; the request is then sent
                // again with a doubled wait.
                if (n <= 0)
                    break;
                // Only the server asked may answer, with this transaction.
                if (!(from == to) || !isAnswerTo(buf, static_cast<std::size_t>(n), id))
                    continue;
                std::string why;
                // Once a matching datagram is read, its verdict is final: a damaged or error
                // answer is not waited past.
                answer.mapping = parseBindingResponse(buf, static_cast<std::size_t>(n), id, why);
                if (!answer.mapping)
                    answer.error = why;
                return answer;
            }
            rto *= 2;
        }
        answer.error = "the STUN server did not answer";
    } catch (SocketException& e) {
        answer.error = std::string("network failure: ") + std::strerror(e.code());
    } catch (Exception&) {
        answer.error = "network failure";
    }
    return answer;
}

const char* mappingBehaviourName(MappingBehaviour behaviour) {
    switch (behaviour) {
    case MappingBehaviour::endpointIndependent:
        return "endpointIndependent";
    case MappingBehaviour::endpointDependent:
        return "endpointDependent";
    default:
        return "unknown";
    }
}

MappingBehaviour compareMappings(const std::vector<StunAnswer>& answers, std::string& text) {
    // These pointers point into `answers`, which must outlive `got`. Answers without a mapping are
    // left out of the count.
    std::vector<const StunAnswer*> got;
    for (const StunAnswer& a : answers)
        if (a.mapping)
            got.push_back(&a);
    if (got.size() < 2) {
        text = "Name two STUN servers to learn whether the NAT keeps one external port whatever the "
               "destination.";
        return MappingBehaviour::unknown;
    }
    for (std::size_t i = 1; i < got.size(); ++i) {
        // The defaulted `==` compares both address and port. One differing answer is enough to
        // call the mapping endpoint dependent.
        if (!(got[i]->mapping == got[0]->mapping)) {
            text = "The NAT gives this computer's port another external port for each destination (" +
                   got[0]->mapping->text() + " towards " + got[0]->serverAddress + ", " +
                   got[i]->mapping->text() + " towards " + got[i]->serverAddress +
                   "): peer-to-peer games and calls may fail to connect directly and need a relay; a port "
                   "mapping on the router helps where the router is that NAT.";
            return MappingBehaviour::endpointDependent;
        }
    }
    text = "The NAT keeps one external port for this computer's port whatever the destination (" +
           got[0]->mapping->text() +
           " towards every server): peer-to-peer games and calls can connect directly.";
    // `serverAddress` is "A.B.C.D:PORT", so the text before the last ':' is the server's address
    // without its port.
    std::string firstHost = got[0]->serverAddress.substr(0, got[0]->serverAddress.rfind(':'));
    bool oneHost = true;
    for (const StunAnswer* a : got)
        oneHost = oneHost && a->serverAddress.substr(0, a->serverAddress.rfind(':')) == firstHost;
    // Equal mappings from one server address cannot tell endpoint-independent mapping from
    // address-dependent mapping, so the text says so.
    if (oneHost)
        text += " (Both servers share one address: a NAT that maps per destination address would look the "
                "same; name servers at two addresses to be sure.)";
    return MappingBehaviour::endpointIndependent;
}

std::string otherNatText(const std::string& routerExternal, const std::string& seenOutside) {
    auto router = IpAddress::parse(routerExternal);
    auto seen = IpAddress::parse(seenOutside);
    // Either text that cannot be parsed, an unspecified router address, or equal addresses gives
    // the empty string.
    if (!router || !seen || router->isUnspecified() || *router == *seen)
        return {};
    return "The internet sees this network at " + seen->text() + ", but the router's external address is " +
           router->text() +
           ": another NAT (the provider's carrier-grade NAT, or a second router) stands between them, so a "
           "mapping on this router alone does not reach the internet.";
}

} // namespace vel
