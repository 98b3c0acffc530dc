// SPDX-License-Identifier: MIT
#include "outside/ProbeReply.h"

#include "net/IpAddress.h"

#include <nlohmann/json.hpp>

namespace vel {

// The same texts serve as the wire form and for display; a value outside the enumerators falls
// back to "filtered".
const char* probeOutcomeText(ProbeOutcome outcome) {
    switch (outcome) {
    case ProbeOutcome::open:
        return "open";
    case ProbeOutcome::closed:
        return "forwarded, closed";
    case ProbeOutcome::filtered:
        return "filtered";
    case ProbeOutcome::sent:
        return "sent";
    }
    return "filtered";
}

// Each enumerator's probeOutcomeText is compared in turn, so reading and writing cannot drift
// apart; the match is exact and case-sensitive.
std::optional<ProbeOutcome> parseProbeOutcome(std::string_view text) {
    for (ProbeOutcome o :
         {ProbeOutcome::open, ProbeOutcome::closed, ProbeOutcome::filtered, ProbeOutcome::sent})
        if (text == probeOutcomeText(o))
            return o;
    return std::nullopt;
}

std::string ProbeReply::json() const {
    // ordered_json keeps the keys in the order written here: version, address, results.
    nlohmann::ordered_json doc = {{"version", ProbeRequest::version},
                                  {"address", address},
                                  {"results", nlohmann::ordered_json::array()}};
    for (const ProbeResult& r : results)
        doc["results"].push_back({{"protocol", probeProtocolName(r.port.protocol)},
                                  {"port", r.port.port},
                                  {"result", probeOutcomeText(r.outcome)}});
    return doc.dump();
}

std::optional<ProbeReply> ProbeReply::parse(std::string_view body, std::string& why) {
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        why = "the probe server's answer is not JSON";
        return std::nullopt;
    }
    auto address = doc.find("address");
    auto results = doc.find("results");
    // The address must parse as an IpAddress and is stored in that address's text() form; keys
    // other than address and results are not read.
    if (address == doc.end() || !address->is_string() || !IpAddress::parse(address->get<std::string>()) ||
        results == doc.end() || !results->is_array()) {
        why = "the probe server's answer lacks the address or the results";
        return std::nullopt;
    }
    ProbeReply reply;
    reply.address = IpAddress::parse(address->get<std::string>())->text();
    // A single damaged entry rejects the whole reply instead of being skipped.
    for (const auto& entry : *results) {
        if (!entry.is_object() || !entry.contains("protocol") || !entry.contains("port") ||
            !entry.contains("result") || !entry["protocol"].is_string() ||
            !entry["port"].is_number_integer() || !entry["result"].is_string()) {
            why = "the probe server's answer has a damaged result";
            return std::nullopt;
        }
        ProbeResult r;
        std::string proto = entry["protocol"].get<std::string>();
        // Only the uppercase names are taken here, the form that json() and probeProtocolName
        // write.
        if (proto != "TCP" && proto != "UDP") {
            why = "the probe server's answer names an unknown protocol";
            return std::nullopt;
        }
        r.port.protocol = proto == "TCP" ? ProbeProtocol::tcp : ProbeProtocol::udp;
        long long port = entry["port"].get<long long>();
        auto outcome = parseProbeOutcome(entry["result"].get<std::string>());
        // The range is checked on the long long before narrowing, so 0 or 70000 is refused before
        // the cast to int.
        if (port < 1 || port > 65535 || !outcome) {
            why = "the probe server's answer has a damaged result";
            return std::nullopt;
        }
        r.port.port = static_cast<int>(port);
        r.outcome = *outcome;
        reply.results.push_back(r);
    }
    return reply;
}

std::string ProbeReply::errorOf(std::string_view body) {
    // Never throws: a body that is not JSON, not an object, or without a string "error" gives an
    // empty string.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string())
        return doc["error"].get<std::string>();
    return {};
}

std::string ProbeReply::errorJson(const std::string& why) {
    // Builds {"error": why}, the refusal body that errorOf reads back.
    return nlohmann::json({{"error", why}}).dump();
}

} // namespace vel
