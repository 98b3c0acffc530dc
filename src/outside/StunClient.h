// SPDX-License-Identifier: MIT
#pragma once

#include "net/IpAddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel {

// The address and port a STUN server saw a request come from.
struct StunMapping {
    IpAddress address;
    int port = 0;
    std::string text() const; // "203.0.113.5:40000", "[2001:db8::1]:40000"
    bool operator==(const StunMapping&) const = default;
};

// What one STUN server answered.
struct StunAnswer {
    std::string server;        // as the user named it
    std::string serverAddress; // the address asked, "A.B.C.D:PORT"
    std::optional<StunMapping> mapping;
    std::string error; // why there is no mapping
};

// How the NAT maps one internal port towards several destinations (RFC 4787).
enum class MappingBehaviour {
    unknown,             // fewer than two answers
    endpointIndependent, // one external address and port for every destination
    endpointDependent,   // another external port (or address) per destination
};

// A STUN Binding client (RFC 8489) over UDP/IPv4. Every server is asked from one local port,
// so their answers can be compared. A request is sent again after initialRtoMs, then after
// doubling waits, `attempts` times in all, and given up 4 initialRtoMs after the last (with the
// defaults: sent at 0, 0.5, 1.5 and 3.5 s, given up at 5.5 s).
class StunClient {
public:
    static constexpr int defaultPort = 3478;
    using TransactionId = std::array<std::uint8_t, 12>;

    StunClient();
    ~StunClient();
    StunClient(const StunClient&) = delete;
    StunClient& operator=(const StunClient&) = delete;

    // Asks each server ("HOST[:PORT]") in turn; one answer per server, in order.
    std::vector<StunAnswer> ask(const std::vector<std::string>& servers);
    // The local port every request left from; 0 before the first.
    int localPort() const { return localPort_; }

    int initialRtoMs = 500;
    int attempts = 4;

    // A Binding request with `id`.
    static std::vector<std::uint8_t> bindingRequest(const TransactionId& id);
    // Reads a datagram as the answer to the request `id`: the XOR-MAPPED-ADDRESS (or, from an
    // old server, MAPPED-ADDRESS) of a Binding success. Nothing, with `why`, for anything else:
    // not STUN, another transaction, an error response (its code and reason in `why`), a
    // length that does not add up, an unknown attribute that must be understood.
    static std::optional<StunMapping> parseBindingResponse(const std::uint8_t* data, std::size_t size,
                                                           const TransactionId& id, std::string& why);
    // Whether a datagram is a STUN message of transaction `id` at all (success or error).
    static bool isAnswerTo(const std::uint8_t* data, std::size_t size, const TransactionId& id);

private:
    StunAnswer askOne(const std::string& server);
    int fd_ = -1;
    int localPort_ = 0;
};

// What the answers say of the NAT's mapping: equal mappings from two or more servers at
// different addresses are endpoint independent. `text` receives the plain-words sentence.
MappingBehaviour compareMappings(const std::vector<StunAnswer>& answers, std::string& text);
const char* mappingBehaviourName(MappingBehaviour behaviour);

// Compares the router's external address with the one the internet sees (from STUN or a probe
// server). Empty when they are the same or either is unknown; else the sentence that names
// both: another NAT stands between the router and the internet.
std::string otherNatText(const std::string& routerExternal, const std::string& seenOutside);

} // namespace vel
