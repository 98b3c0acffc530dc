// SPDX-License-Identifier: MIT
#include "http/HttpClient.h"

#include "http/DigestChallenge.h"
#include "http/NTLMAuthRequest.h"
#include "http/NTLMAuthResponse.h"
#include "http/NTLMChallenge.h"
#include "http/ProxyAuthenticate.h"

// Answers to a proxy's 407 challenge: Basic, Digest and NTLM with the
// credentials of the embedded proxy settings.

namespace vel {

// Answers at most one proxy challenge per request. The round counter that the answer routines
// raise turns a second 407 into a failure, and the NTLM flag leaves the handshake's own 407s to
// answerNtlm.
void HttpClient::answerProxyChallenge() {
    // A 407 inside a running NTLM handshake is that handshake's business.
    if (ntlmInProgress)
        return;
    // The credentials this request carried were refused; answering again would
    // only repeat them.
    if (proxyChallengeRounds > 0)
        throw ProxyClient::ProxyAuthenticationFailedException();

    // The answering exchange runs under a fresh deadline, not under what is left of the refused
    // one.
    startDeadline();
    // Each known scheme returns after its answer; None falls through to the exception below.
    switch (chooseProxyAuthScheme(resp)) {
    case ProxyAuthScheme::Ntlm:
        answerNtlm();
        return;
    case ProxyAuthScheme::Basic:
        answerBasic();
        return;
    case ProxyAuthScheme::Digest:
        answerDigest();
        return;
    case ProxyAuthScheme::None:
        break;
    }
    throw ProxyClient::ProxyUnknownAuthenticationRequiredException();
}

void HttpClient::answerBasic() {
    if (proxy.userName.isEmpty())
        throw ProxyClient::ProxyBasicAuthenticationRequiredException();
    String answer = basicAnswer(proxy.userName, proxy.password);
    req.header("Proxy-Authorization").value = answer;
    // Counted before execute, so any call of answerProxyChallenge during this request throws
    // instead of sending the same credentials again.
    ++proxyChallengeRounds;
    execute();
    // Reached only when execute returned; the answer is kept together with the peer it was sent
    // to.
    saveProxyAnswer(answer);
}

void HttpClient::answerDigest() {
    if (proxy.userName.isEmpty())
        throw ProxyClient::ProxyDigestAuthenticationRequiredException();
    // The Digest answer covers the method, path and body of this request; false from answer means
    // no answer could be formed.
    DigestChallenge challenge(proxyChallenge(resp, "digest").c_str());
    String value;
    if (!challenge.answer(proxy.userName, proxy.password, req.method().c_str(), req.path().c_str(),
                          req.body().data(), req.body().count(), value))
        throw ProxyClient::ProxyAuthenticationFailedException();
    String answer = "Digest " + value;
    req.header("Proxy-Authorization").value = answer;
    ++proxyChallengeRounds;
    execute();
    saveProxyAnswer(answer);
}

void HttpClient::answerNtlm() {
    if (ntlmInProgress)
        return;
    if (proxy.userName.isEmpty())
        throw ProxyClient::ProxyNTLMAuthenticationRequiredException();

    // Sets ntlmInProgress for the whole handshake and clears it on every exit, an exception
    // included.
    struct InProgress {
        bool& flag;
        explicit InProgress(bool& f) : flag(f) { flag = true; }
        ~InProgress() { flag = false; }
    } inProgress(ntlmInProgress);
    // The handshake needs one connection throughout.
    req.header("Proxy-Connection").value = "Keep-Alive";
    req.header("Connection").value = "Keep-Alive";

    // The negotiate message uses the user name as domain text when no domain is set.
    NTLMAuthRequest negotiate =
        NTLMAuthRequest::fromDomainText(proxy.domain.isEmpty() ? proxy.userName : proxy.domain);
    req.header("Proxy-Authorization").value = "NTLM " + negotiate.base64();
    // One round for the whole handshake; the second leg does not count again.
    ++proxyChallengeRounds;
    execute();

    Array<String> parts;
    if (resp.status() == 407)
        proxyChallenge(resp, "ntlm").split(' ', parts, true);
    if (parts.count() < 2)
        throw ProxyClient::ProxyAuthenticationFailedException();

    NTLMChallenge challenge(parts[1].c_str());
    String answer = "NTLM " + NTLMAuthResponse::answer(challenge, proxy.userName, proxy.password).base64();
    req.header("Proxy-Authorization").value = answer;
    execute();
    // Another 407 after the full handshake: the credentials were refused.
    if (resp.status() == 407)
        throw ProxyClient::ProxyAuthenticationFailedException();
    saveProxyAnswer(answer);
}

void HttpClient::requestPeer(String& host, int& port) {
    // A tunnel proxy with both host and port set receives the requests; otherwise they go to the
    // request's own host and port.
    if (proxy.type == ProxyClient::HttpTunnel && proxy.proxyPort != 0 && !proxy.proxyHost.isEmpty()) {
        host = proxy.proxyHost;
        port = static_cast<unsigned short>(proxy.proxyPort);
    } else {
        host = req.hostName();
        port = req.port();
    }
}

void HttpClient::saveProxyAnswer(const String& answer) {
    savedProxyAuthorization = answer;
    requestPeer(savedProxyAuthorizationHost, savedProxyAuthorizationPort);
}

// True only when the current peer matches the saved host and port, so a saved answer is not sent
// to a different proxy or server.
bool HttpClient::savedProxyAnswerFits() {
    String host;
    int port = 0;
    requestPeer(host, port);
    return host == savedProxyAuthorizationHost && port == savedProxyAuthorizationPort;
}

} // namespace vel
