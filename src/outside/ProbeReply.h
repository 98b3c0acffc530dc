// SPDX-License-Identifier: MIT
#pragma once

#include "outside/ProbeRequest.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

// What the server saw when it tried one port.
enum class ProbeOutcome {
    open,     // TCP: the connection completed
    closed,   // TCP refused, or UDP answered by "port unreachable": forwarded, nothing listening
    filtered, // TCP: no answer within the limit (no mapping, or a firewall)
    sent,     // UDP: the datagram left and nothing came back; only the client can tell more
};

// The wire text: "open", "forwarded, closed", "filtered", "sent".
const char* probeOutcomeText(ProbeOutcome outcome);
std::optional<ProbeOutcome> parseProbeOutcome(std::string_view text);

struct ProbeResult {
    ProbePort port;
    ProbeOutcome outcome = ProbeOutcome::filtered;
};

// The server's answer (200, application/json):
//   {"version":1,"address":"<the address the request came from>",
//    "results":[{"protocol":"TCP","port":8080,"result":"open"},...]}
// A refusal has another status and {"error":"<why>"}.
class ProbeReply {
public:
    std::string address;
    std::vector<ProbeResult> results;

    std::string json() const;
    // Nothing (and `why`) for a body that is not such an answer.
    static std::optional<ProbeReply> parse(std::string_view body, std::string& why);
    // The "error" of a refusal's body; empty when there is none.
    static std::string errorOf(std::string_view body);
    static std::string errorJson(const std::string& why);
};

} // namespace vel
