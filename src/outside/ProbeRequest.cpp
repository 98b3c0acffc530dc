// SPDX-License-Identifier: MIT
#include "outside/ProbeRequest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sys/random.h>

namespace vel {

// Any value other than tcp is named "UDP".
const char* probeProtocolName(ProbeProtocol protocol) {
    return protocol == ProbeProtocol::tcp ? "TCP" : "UDP";
}

namespace {

bool tokenChar(char c) {
    // Tokens may hold only ASCII letters, digits, '-' and '_'; the hex text made by newToken stays
    // inside that set.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::string ProbeRequest::json() const {
    nlohmann::ordered_json doc = {
        {"version", version}, {"token", token}, {"ports", nlohmann::ordered_json::array()}};
    for (const ProbePort& p : ports)
        doc["ports"].push_back({{"protocol", probeProtocolName(p.protocol)}, {"port", p.port}});
    return doc.dump();
}

std::optional<ProbeRequest> ProbeRequest::parse(std::string_view body, std::string& why, int portLimit) {
    // The size is checked before parsing, so an oversized body is refused without building a
    // document.
    if (body.size() > maxBodyBytes) {
        why = "request too large";
        return std::nullopt;
    }
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    auto v = doc.find("version");
    // The version must be a JSON integer equal to ProbeRequest::version; a float or a string with
    // the same value is refused.
    if (v == doc.end() || !v->is_number_integer() || v->get<long long>() != version) {
        why = "unknown version";
        return std::nullopt;
    }
    ProbeRequest request;
    auto t = doc.find("token");
    if (t == doc.end() || !t->is_string()) {
        why = "no token";
        return std::nullopt;
    }
    request.token = t->get<std::string>();
    if (request.token.size() < minTokenLength || request.token.size() > maxTokenLength ||
        !std::all_of(request.token.begin(), request.token.end(), tokenChar)) {
        why = "bad token";
        return std::nullopt;
    }
    auto ports = doc.find("ports");
    if (ports == doc.end() || !ports->is_array()) {
        why = "no ports";
        return std::nullopt;
    }
    // The count is checked before any entry is read, so a list that is too long is refused whole.
    if (ports->size() > static_cast<std::size_t>(portLimit)) {
        why = "too many ports (at most " + std::to_string(portLimit) + ")";
        return std::nullopt;
    }
    for (const auto& entry : *ports) {
        if (!entry.is_object()) {
            why = "bad port entry";
            return std::nullopt;
        }
        auto proto = entry.find("protocol");
        auto port = entry.find("port");
        if (proto == entry.end() || !proto->is_string() || port == entry.end() ||
            !port->is_number_integer()) {
            why = "bad port entry";
            return std::nullopt;
        }
        ProbePort p;
        const std::string& name = proto->get_ref<const std::string&>();
        // Protocol names are taken in all upper or all lower case only; "Tcp" is refused.
        if (name == "TCP" || name == "tcp")
            p.protocol = ProbeProtocol::tcp;
        else if (name == "UDP" || name == "udp")
            p.protocol = ProbeProtocol::udp;
        else {
            why = "unknown protocol";
            return std::nullopt;
        }
        long long number = port->get<long long>();
        if (number < 1 || number > 65535) {
            why = "port out of range";
            return std::nullopt;
        }
        p.port = static_cast<int>(number);
        // A repeated protocol and port refuses the whole request; the same number under TCP and
        // UDP counts as two ports.
        if (std::find(request.ports.begin(), request.ports.end(), p) != request.ports.end()) {
            why = "port named twice";
            return std::nullopt;
        }
        request.ports.push_back(p);
    }
    return request;
}

std::string ProbeRequest::newToken() {
    // Sixteen random bytes give a token of 32 hex characters.
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so it is called again for the rest; a
        // failure or a zero return ends the loop.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        // When getrandom did not fill every byte, random_device refills all of them, overwriting
        // any bytes it did give.
        std::random_device device;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    std::string out;
    char hex[3];
    for (unsigned char b : bytes) {
        // Each byte becomes two lowercase hex digits, 0x0a giving "0a"; three chars leave room for
        // the terminator.
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

} // namespace vel
