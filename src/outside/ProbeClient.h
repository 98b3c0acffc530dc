// SPDX-License-Identifier: MIT
#pragma once

#include "outside/ProbeReply.h"

#include <string>
#include <vector>

namespace vel {

// One mapping to test from outside: the external port the probe server tries, and the internal
// port on this computer where the mapping leads.
struct OutsideTarget {
    ProbeProtocol protocol = ProbeProtocol::tcp;
    int externalPort = 0;
    int internalPort = 0;
};

// What the test of one mapping came to.
enum class OutsideVerdict {
    reachable,       // TCP connected; UDP: the token arrived here
    forwardedClosed, // the router forwarded it and nothing listened
    filtered,        // nothing came through: no mapping, or a firewall
    unconfirmed,     // UDP sent while another program holds the port: it cannot be seen here
};

// "reachable", "forwarded, closed", "filtered", "unconfirmed".
const char* outsideVerdictName(OutsideVerdict verdict);

struct OutsideCheck {
    OutsideTarget target;
    ProbeOutcome seen = ProbeOutcome::filtered; // what the server saw
    OutsideVerdict verdict = OutsideVerdict::filtered;
    // Nothing listened on the internal port, so Velmora listened there for the test.
    bool listenedHere = false;

    // One sentence: what it came to and what to do about it.
    std::string text() const;
};

struct OutsideReport {
    bool ok = false;
    std::string error;   // why the test could not be made (server unreachable, refused, ...)
    std::string address; // this network's address as the probe server saw it
    std::vector<OutsideCheck> checks;
    int requestsSent = 0;

    // Whether every check came to reachable (an unconfirmed UDP counts as not reachable).
    bool allReachable() const;
};

// Asks a probe server (an "http://HOST[:PORT][/probe]" URL) to test ports of this network from
// outside. Where nothing listens on a target's internal port, the client listens there itself
// for the time of the test (TCP accepts and closes; UDP waits for the token), so a test tells
// the mapping apart from the program behind it. At most ProbeRequest::maxPorts targets go into
// one request; more make several. Blocks for the test, at most timeoutSeconds per request.
class ProbeClient {
public:
    explicit ProbeClient(std::string url, std::string secret = {});

    OutsideReport test(const std::vector<OutsideTarget>& targets) const;

    int timeoutSeconds = 30;

    // The request URL: "/probe" added to a URL without a path.
    const std::string& url() const { return url_; }

private:
    std::string url_;
    std::string secret_;
};

// The keeper's hook: tests `targets` (the mappings it just restored) from outside through the
// probe server at `url` and returns one check per target, in their order, with the address the
// server saw; a report whose ok is false says in error why no test was made. `secret` is the
// server's shared secret, if it has one. Blocking; call it from the keeper's worker, once per
// restore (not per check), and only when a probe server is set.
OutsideReport testMappingsFromOutside(const std::string& url, const std::vector<OutsideTarget>& targets,
                                      const std::string& secret = {});

} // namespace vel
