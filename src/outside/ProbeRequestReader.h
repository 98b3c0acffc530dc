// SPDX-License-Identifier: MIT
#pragma once

#include "http/HttpRequest.h"
#include "net/IpAddress.h"
#include "outside/ProbeRequest.h"

#include <optional>
#include <string>

namespace vel {

// Reads one probe request as it arrives on a connection, bytes at a time, within fixed limits:
// a head of at most maxHeadBytes, a body of at most ProbeRequest::maxBodyBytes with a
// Content-Length. Once complete, it tells what the server does with it.
class ProbeRequestReader {
public:
    static constexpr int maxHeadBytes = 4096;

    enum class State { reading, complete, bad };

    // Takes bytes as they came; the state after them.
    State feed(const char* data, int length);
    State state() const { return state_; }
    // Why the request is bad (a short text for the error answer) and the HTTP status to answer.
    const std::string& why() const { return why_; }
    int status() const { return status_; }

    // What a complete request is: its status (200 for one to run, else the refusal's status,
    // with why()), given the server's shared secret (empty: none), its port limit, and whether
    // the connection came from a proxy the operator named.
    int judge(const std::string& secret, int portLimit, bool fromTrustedProxy);
    const std::optional<ProbeRequest>& request() const { return request_; }
    // The address a trusted proxy forwarded (the last of X-Forwarded-For), set by judge().
    const std::optional<IpAddress>& forwardedFor() const { return forwarded_; }
    // Bytes of the whole request so far; a UDP datagram is never larger.
    int size() const { return size_; }

private:
    State fail(int status, const char* why);

    HttpRequest http_;
    State state_ = State::reading;
    std::string why_;
    int status_ = 0;
    int size_ = 0;
    std::optional<ProbeRequest> request_;
    std::optional<IpAddress> forwarded_;
};

// Whether two secrets are equal, in a time that does not tell where they differ.
bool secretsEqual(const std::string& a, const std::string& b);

} // namespace vel
