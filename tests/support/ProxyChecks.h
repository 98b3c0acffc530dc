// SPDX-License-Identifier: MIT
#pragma once

// Checks shared by the proxy tests: what a connect through a proxy (or an
// exchange through an authenticating one) came to, and the listener calls.

#include <functional>
#include <ostream>
#include <string>

#include "proxy/ProxyClient.h"

namespace vel::test {

// The proxy client's exception classes, most specific first.
enum class ProxyOutcome {
    Connected,
    Proxy,
    Host,
    AuthRequired,
    AuthFailed,
    BasicRequired,
    DigestRequired,
    NtlmRequired,
    UnknownRequired
};

inline const char* outcomeName(ProxyOutcome o) {
    switch (o) {
    case ProxyOutcome::Connected:
        return "connected";
    case ProxyOutcome::Proxy:
        return "ProxyException";
    case ProxyOutcome::Host:
        return "HostException";
    case ProxyOutcome::AuthRequired:
        return "ProxyAuthenticationRequiredException";
    case ProxyOutcome::AuthFailed:
        return "ProxyAuthenticationFailedException";
    case ProxyOutcome::BasicRequired:
        return "ProxyBasicAuthenticationRequiredException";
    case ProxyOutcome::DigestRequired:
        return "ProxyDigestAuthenticationRequiredException";
    case ProxyOutcome::NtlmRequired:
        return "ProxyNTLMAuthenticationRequiredException";
    case ProxyOutcome::UnknownRequired:
        return "ProxyUnknownAuthenticationRequiredException";
    }
    return "?";
}

// Lets test assertions print an outcome by name.
inline void PrintTo(ProxyOutcome o, std::ostream* os) {
    *os << outcomeName(o);
}

// Runs the call; other exceptions pass to the test.
inline ProxyOutcome proxyOutcome(const std::function<void()>& call) {
    try {
        call();
        return ProxyOutcome::Connected;
    } catch (ProxyClient::ProxyBasicAuthenticationRequiredException&) {
        return ProxyOutcome::BasicRequired;
    } catch (ProxyClient::ProxyDigestAuthenticationRequiredException&) {
        return ProxyOutcome::DigestRequired;
    } catch (ProxyClient::ProxyNTLMAuthenticationRequiredException&) {
        return ProxyOutcome::NtlmRequired;
    } catch (ProxyClient::ProxyUnknownAuthenticationRequiredException&) {
        return ProxyOutcome::UnknownRequired;
    } catch (ProxyClient::ProxyAuthenticationRequiredException&) {
        return ProxyOutcome::AuthRequired;
    } catch (ProxyClient::ProxyAuthenticationFailedException&) {
        return ProxyOutcome::AuthFailed;
    } catch (ProxyClient::ProxyException&) {
        return ProxyOutcome::Proxy;
    } catch (ProxyClient::HostException&) {
        return ProxyOutcome::Host;
    }
}

// Records the listener calls as P (proxy connecting), p (proxy connected),
// T (target connecting), t (target connected).
struct RecordingListener : ProxyClient::EventListener {
    std::string calls;
    void onProxyConnecting() override { calls += "P"; }
    void onProxyConnected() override { calls += "p"; }
    void onTargetConnecting() override { calls += "T"; }
    void onTargetConnected() override { calls += "t"; }
};

} // namespace vel::test
