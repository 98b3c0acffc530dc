// SPDX-License-Identifier: MIT
#include "proxy/ProxyClient.h"

#include <cstring>

#include "http/DigestChallenge.h"
#include "http/HttpResponse.h"
#include "http/NTLMAuthRequest.h"
#include "http/NTLMAuthResponse.h"
#include "http/NTLMChallenge.h"
#include "http/ProxyAuthenticate.h"
#include "net/Socket.h"
#include "net/SocketInputStream.h"
#include "net/TcpSocket.h"

namespace vel {

namespace {

// Longest line of a proxy's reply head; the head as a whole is bounded by readHead.
constexpr int kMaxReplyLine = 1000;

} // namespace

const char* ProxyClient::socksReplyText(int code) {
    // Only the low byte is read, so 0x15A gives 0x5A = 90, "Request GRANTED". Codes 0 to 9 are
    // SOCKS5 replies and 90 to 93 SOCKS4 replies.
    switch (code & 0xff) {
    case 0:
        return "Success";
    case 1:
        return "General SOCKS Server failure";
    case 2:
        return "Can't connect to the destination host";
    case 3:
        return "Network Unreachable";
    case 4:
        return "Host Unreachable";
    case 5:
        return "Connection Refused";
    case 6:
        return "TTL Expired";
    case 7:
        return "Command not supported";
    case 8:
        return "Address Type not Supported";
    case 9:
        return "to 0xFF UnAssigned";
    case 90:
        return "Request GRANTED";
    case 91:
        return "Request REJECTED or FAILED";
    case 92:
        return "Request REJECTED - SOCKS server can't connect to Identd on the client";
    case 93:
        return "Request REJECTED - Client and Identd report diff user-ID";
    default:
        return "Unknown Command";
    }
}

unsigned char ProxyClient::readProxyByte(TcpSocket& socket) {
    char c;
    // A receive of zero bytes within the remaining budget becomes a TimeoutException. Inside
    // socksStage this text is then replaced by the stage's own timeout text.
    if (receive(socket.handle(), &c, 1, remainingTime()) == 0) {
        setErrorText("Timeout expired while reading data from proxy.");
        throw TimeoutException();
    }
    return static_cast<unsigned char>(c);
}

void ProxyClient::sendConnectRequest(TcpSocket& socket, const char* auth) {
    String request;
    format(request, "CONNECT %s:%d HTTP/1.0\r\n", destHost.c_str(), destPort);
    // An explicit answer wins. With none, the answer saved for this proxy goes along, so a later
    // CONNECT to the same proxy can skip the 407 round.
    const char* value = auth ? auth : savedAuthorization();
    if (value)
        request.append("Proxy-Authorization: ").append(value).append("\r\n");
    // Connection-bound schemes (NTLM) need the proxy to keep the connection
    // between the messages of the handshake.
    if (value && String(value).startsWith("NTLM "))
        request.append("Proxy-Connection: Keep-Alive\r\n");
    request.append("\r\n");
    // This send is bounded by the socket's own send timeout, not by the connect deadline.
    if (sendWithTimeout(socket.handle(), request.data(), request.length(), socket.sendTimeout()) <
        request.length())
        throw TimeoutException();
}

void ProxyClient::readProxyResponse(TcpSocket& socket, HttpResponse& response) {
    // Cleared first because callers reuse one HttpResponse across exchanges, as the NTLM handshake
    // does. Its read timeout is whatever the connect budget has left.
    response.clear();
    response.setReadTimeout(remainingTime());
    SocketInputStream in(socket);
    in.setTimeout(200);
    in.setLineSizeLimit(kMaxReplyLine);
    response.readHead(in);
    // A reply that ended before its status line is no reply.
    if (response.status() == 0)
        throw HttpException();
}

namespace {

using PC = ProxyClient;

bool isSuccess(int status) {
    // Any 2xx status counts, not just 200.
    return status >= 200 && status <= 299;
}

void sendToProxy(PC& pc, TcpSocket& socket, const char* data, int len) {
    // A short send within the budget is treated as a timeout.
    if (sendWithTimeout(socket.handle(), data, len, pc.remainingTime()) < len)
        throw TimeoutException();
}

// ---- HTTP CONNECT ----

void reconnectToProxy(PC& pc, TcpSocket& socket) {
    try {
        // The socket is closed and reopened before the connect, so each answer starts on a fresh
        // connection. Any failure, whatever its kind, is reported as a ProxyException with one
        // text.
        socket.close();
        socket.open();
        pc.connectToProxy(socket, pc.proxyHost.c_str(), pc.proxyPort);
    } catch (Exception&) {
        pc.setErrorText("Cannot connect HTTPS Proxy");
        throw PC::ProxyException();
    }
}

void exchangeConnect(PC& pc, TcpSocket& socket, const char* auth, HttpResponse& response) {
    // The send and the read are wrapped separately so that errorText() tells which half failed;
    // both become ProxyException.
    try {
        pc.sendConnectRequest(socket, auth);
    } catch (Exception&) {
        pc.setErrorText("Exception while sending HTTPS Proxy request");
        throw PC::ProxyException();
    }
    try {
        pc.readProxyResponse(socket, response);
    } catch (Exception&) {
        pc.setErrorText("Exception while reading HTTPS Proxy response");
        throw PC::ProxyException();
    }
}

// Drops the body of a reply so that the connection can carry the next request;
// false when the proxy does not keep the connection or the body has no length.
bool consumeReplyBody(PC& pc, TcpSocket& socket, HttpResponse& response) {
    // Without keep-alive or a Content-Length there is no way to tell where the body ends, so the
    // caller must reconnect instead.
    if (!response.keepsConnection(true) || !response.hasContentLength())
        return false;
    try {
        char buf[4096];
        // The body is read in chunks of at most 4096 bytes. For example, a 10000-byte body takes
        // reads of 4096, 4096 and 1808 when each read comes back full.
        for (int left = response.contentLength(); left > 0;) {
            int n = receive(socket.handle(), buf, left < int(sizeof buf) ? left : int(sizeof buf),
                            pc.remainingTime());
            // Zero bytes or a socket exception leaves the connection in an unknown state, so the
            // result is false rather than an error.
            if (n == 0)
                return false;
            left -= n;
        }
    } catch (SocketException&) {
        return false;
    }
    return true;
}

// A proxy that answers 407 again to the credentials just sent has refused them.
void checkAuthenticated(PC& pc, int status, const char* textFormat) {
    // Any non-2xx status is formatted into the text; 407 becomes
    // ProxyAuthenticationFailedException and every other status a plain ProxyException.
    if (isSuccess(status))
        return;
    pc.setErrorText(textFormat, status);
    if (status == 407)
        throw PC::ProxyAuthenticationFailedException();
    throw PC::ProxyException();
}

void authenticateBasic(PC& pc, TcpSocket& socket) {
    // With no user name the caller gets the scheme-specific "required" exception, so it can ask
    // for credentials and call again.
    if (pc.userName.isEmpty())
        throw PC::ProxyBasicAuthenticationRequiredException();
    reconnectToProxy(pc, socket);
    String answer = basicAnswer(pc.userName, pc.password);
    HttpResponse response;
    exchangeConnect(pc, socket, answer.c_str(), response);
    checkAuthenticated(pc, response.status(), "Basic HTTP Proxy Authentication response code: %d");
    // The answer is saved only after the proxy accepted it, so a refused answer is never offered
    // again.
    pc.saveAuthorization(answer);
}

void authenticateDigest(PC& pc, TcpSocket& socket, HttpResponse& challengeReply) {
    if (pc.userName.isEmpty())
        throw PC::ProxyDigestAuthenticationRequiredException();
    DigestChallenge digest(proxyChallenge(challengeReply, "digest").c_str());
    String value;
    // The answer is made for method CONNECT and URI "/". An algorithm that DigestChallenge cannot
    // answer ends the attempt as a failed authentication.
    if (!digest.answer(pc.userName, pc.password, "CONNECT", "/", nullptr, 0, value)) {
        pc.setErrorText("Digest HTTP Proxy Authentication: unsupported algorithm %s",
                        digest.algorithm.c_str());
        throw PC::ProxyAuthenticationFailedException();
    }
    // The same connection carries the answer when the proxy keeps it.
    if (!consumeReplyBody(pc, socket, challengeReply))
        reconnectToProxy(pc, socket);
    String answer = "Digest " + value;
    HttpResponse response;
    exchangeConnect(pc, socket, answer.c_str(), response);
    checkAuthenticated(pc, response.status(), "Digest HTTP Proxy Authentication response code: %d");
    pc.saveAuthorization(answer);
}

void authenticateNtlm(PC& pc, TcpSocket& socket) {
    if (pc.userName.isEmpty())
        throw PC::ProxyNTLMAuthenticationRequiredException();
    reconnectToProxy(pc, socket);

    // When no domain is set, the user name is passed in its place.
    NTLMAuthRequest negotiate =
        NTLMAuthRequest::fromDomainText(pc.domain.isEmpty() ? pc.userName : pc.domain);
    String answer = "NTLM " + negotiate.base64();
    HttpResponse response;
    exchangeConnect(pc, socket, answer.c_str(), response);
    // A 407 carrying "NTLM <token>" splits into two or more parts, with the challenge token in
    // parts[1]. Any other status, or a bare "NTLM", leaves fewer than two parts and ends the
    // attempt.
    Array<String> parts;
    if (response.status() == 407)
        proxyChallenge(response, "ntlm").split(' ', parts, true);
    if (parts.count() < 2) {
        pc.setErrorText("NTLM HTTP Proxy Authentication code: %d", response.status());
        throw PC::ProxyAuthenticationFailedException();
    }
    // The handshake is bound to this connection; the challenge's body goes first.
    consumeReplyBody(pc, socket, response);

    // The second message goes on the same connection as the first. The shared response is cleared
    // by readProxyResponse before it is read again.
    NTLMChallenge challenge(parts[1].c_str());
    answer = "NTLM " + NTLMAuthResponse::answer(challenge, pc.userName, pc.password).base64();
    exchangeConnect(pc, socket, answer.c_str(), response);
    checkAuthenticated(pc, response.status(), "NTLM HTTP Proxy Authentication code: %d");
    pc.saveAuthorization(answer);
}

void authenticateConnect(PC& pc, TcpSocket& socket, HttpResponse& response) {
    // The scheme is chosen from the 407 reply; None means no scheme this code can answer.
    switch (chooseProxyAuthScheme(response)) {
    case ProxyAuthScheme::Basic:
        authenticateBasic(pc, socket);
        break;
    case ProxyAuthScheme::Digest:
        authenticateDigest(pc, socket, response);
        break;
    case ProxyAuthScheme::Ntlm:
        authenticateNtlm(pc, socket);
        break;
    case ProxyAuthScheme::None:
        throw PC::ProxyUnknownAuthenticationRequiredException();
    }
}

// ---- SOCKS ----

void socks4Request(PC& pc, TcpSocket& socket) {
    bool byName = false;
    std::uint32_t address = 0;
    try {
        // A destination that resolveHost cannot resolve is sent by name, so the proxy does the
        // lookup.
        address = resolveHost(pc.destHost.c_str());
    } catch (UnknownHostException&) {
        byName = true;
    }

    Array<char> request;
    request.setGrowBy(64);
    // Version 4, command 1 (CONNECT), then the port with its high byte first; port 443 gives 0x01,
    // 0xBB.
    const char head[] = {4, 1, char(pc.destPort >> 8), char(pc.destPort)};
    request.appendBytes(head, sizeof head);
    if (byName) {
        // The address 0.0.0.x with a non-zero last byte tells the proxy that a host name follows
        // the user id.
        const char marker[] = {0, 0, 0, char(255)};
        request.appendBytes(marker, sizeof marker);
    } else {
        request.appendBytes(reinterpret_cast<const char*>(&address), 4);
    }
    // The length plus one copies the terminating NUL, which ends the user id on the wire; the host
    // name below is ended the same way.
    request.appendBytes(pc.userName.c_str(), pc.userName.length() + 1);
    if (byName)
        request.appendBytes(pc.destHost.c_str(), pc.destHost.length() + 1);
    sendToProxy(pc, socket, request.data(), request.count());

    unsigned char reply[8];
    // The reply is always eight bytes: a version byte that must be 0, a code, then port and
    // address, which are not used.
    for (unsigned char& b : reply)
        b = pc.readProxyByte(socket);
    if (reply[0] != 0) {
        pc.setErrorText("Failed: The proxy server replyed with incorrect SOCKS version: %d", reply[0]);
        throw PC::ProxyException();
    }
    int code = reply[1];
    if (code == 90)
        return;
    pc.setErrorText("Failed: Reply code: %d - %s", code, PC::socksReplyText(code));
    // Code 92 raises HostException; every other refusal raises ProxyException.
    if (code == 92)
        throw PC::HostException();
    throw PC::ProxyException();
}

void socks5Negotiate(PC& pc, TcpSocket& socket) {
    bool withUser = !pc.userName.isEmpty();
    // Method 0 is no authentication and method 2 is user name and password; the second is offered
    // only when a user name is set.
    const char offerNone[] = {5, 1, 0};
    const char offerBoth[] = {5, 2, 0, 2};
    if (withUser)
        sendToProxy(pc, socket, offerBoth, sizeof offerBoth);
    else
        sendToProxy(pc, socket, offerNone, sizeof offerNone);

    int version = pc.readProxyByte(socket);
    int method = pc.readProxyByte(socket);
    if (version != 5) {
        pc.setErrorText("Failed: The proxy server replyed with incorrect SOCKS version: %d", version);
        throw PC::ProxyException();
    }
    // 255 means the proxy accepts none of the offered methods. Without a user name this becomes
    // AuthenticationRequired, so the caller can retry with credentials.
    if (method == 255) {
        if (withUser) {
            pc.setErrorText("Proxy server responded with: No acceptable authentication methods.");
            throw PC::ProxyException();
        }
        pc.setErrorText("Proxy server requires authentication.");
        throw PC::ProxyAuthenticationRequiredException();
    }
    if (method == 0)
        return;
    // Any method other than 0 or 2 was never offered, and this code cannot speak it.
    if (method != 2) {
        pc.setErrorText("Proxy requires unsupported authentication method.");
        throw PC::ProxyException();
    }
    // The proxy chose user name and password although it was not offered.
    if (!withUser) {
        pc.setErrorText("Proxy server requires authentication.");
        throw PC::ProxyAuthenticationRequiredException();
    }
    // Each length travels in one byte: a longer text cannot be sent intact.
    if (pc.userName.length() > 255 || pc.password.length() > 255) {
        pc.setErrorText("Failed: User name or password longer than 255 bytes.");
        throw PC::ProxyException();
    }

    Array<char> request;
    request.reserve(3 + pc.userName.length() + pc.password.length());
    // The sub-negotiation message is version 1, the user name's length and bytes, then the
    // password's length and bytes.
    request.append(1);
    request.append(char(pc.userName.length()));
    request.appendBytes(pc.userName.data(), pc.userName.length());
    request.append(char(pc.password.length()));
    request.appendBytes(pc.password.data(), pc.password.length());
    // The buffer holds the password in clear, so it is wiped whether the send succeeds or throws.
    try {
        sendToProxy(pc, socket, request.data(), request.count());
    } catch (...) {
        explicit_bzero(request.data(), std::size_t(request.count()));
        throw;
    }
    explicit_bzero(request.data(), std::size_t(request.count()));

    // The first reply byte (version) is skipped; only the status byte decides, and 0 means
    // accepted.
    pc.readProxyByte(socket);
    if (pc.readProxyByte(socket) != 0) {
        pc.setErrorText("Invalid Username/Password authentication.");
        throw PC::ProxyException();
    }
}

void socks5Request(PC& pc, TcpSocket& socket) {
    if (pc.destHost.length() > 255) {
        pc.setErrorText("Failed: Destination host name longer than 255 bytes.");
        throw PC::ProxyException();
    }
    Array<char> request;
    request.reserve(7 + pc.destHost.length());
    // Version 5, command 1 (CONNECT), a reserved 0, then address type 3 (domain name) with its
    // length byte. The destination is always sent by name and never resolved here.
    const char head[] = {5, 1, 0, 3, char(pc.destHost.length())};
    request.appendBytes(head, sizeof head);
    request.appendBytes(pc.destHost.data(), pc.destHost.length());
    const char port[] = {char(pc.destPort >> 8), char(pc.destPort)};
    request.appendBytes(port, sizeof port);
    sendToProxy(pc, socket, request.data(), request.count());

    int version = pc.readProxyByte(socket);
    int code = pc.readProxyByte(socket);
    pc.readProxyByte(socket);
    // The reply's address part is read before its version and code are checked, so on success the
    // next byte on the socket is already the target's.
    int addressType = pc.readProxyByte(socket);
    int addressLen = 0;
    if (addressType == 1) {
        // For type 1 the reply has 4 address bytes; with the 2 port bytes, 6 bytes follow.
        addressLen = 4;
    } else if (addressType == 3) {
        addressLen = pc.readProxyByte(socket);
        if (addressLen == 0) {
            pc.setErrorText("Failed: Proxy returned an invalid host name length");
            throw PC::ProxyException();
        }
    } else if (addressType == 4) {
        pc.setErrorText("Failed: Unsupported address type - IP v.6");
        throw PC::ProxyException();
    } else {
        pc.setErrorText("Failed: Unsupported address type #%d", addressType);
        throw PC::ProxyException();
    }
    // The bound address and port are read but not used.
    for (int i = 0; i < addressLen + 2; ++i)
        pc.readProxyByte(socket);

    if (version != 5) {
        pc.setErrorText("Failed: The proxy server replyed with incorrect SOCKS version: %d", version);
        throw PC::ProxyException();
    }
    if (code == 0)
        return;
    pc.setErrorText("Failed: Reply code: %d - %s", code, PC::socksReplyText(code));
    // Codes 3, 4 and 6 (network unreachable, host unreachable, TTL expired) raise HostException;
    // other codes raise ProxyException.
    if (code == 3 || code == 4 || code == 6)
        throw PC::HostException();
    throw PC::ProxyException();
}

// One stage of a SOCKS procedure: socket failures become `Failure` with the
// stage's texts; the procedure's own exceptions pass through.
template <typename Failure, typename Step>
void socksStage(PC& pc, const char* timeoutText, const char* socketText, Step step) {
    try {
        // Timeouts are caught first, so a timeout always gets the timeout text. Any earlier text,
        // such as readProxyByte's, is replaced.
        step();
    } catch (TimeoutException&) {
        pc.setErrorText("%s", timeoutText);
        throw Failure();
    } catch (SocketException&) {
        pc.setErrorText("%s", socketText);
        throw Failure();
    }
}

} // namespace

void ProxyClient::connectHttpConnect(TcpSocket& socket) {
    try {
        listener->onProxyConnecting();
        connectToProxy(socket, proxyHost.c_str(), proxyPort);
        listener->onProxyConnected();
    } catch (ProxyException&) {
        throw;
    } catch (Exception&) {
        setErrorText("Cannot connect HTTPS Proxy");
        throw ProxyException();
    }

    listener->onTargetConnecting();
    HttpResponse response;
    exchangeConnect(*this, socket, nullptr, response);
    int status = response.status();
    // Only 407 leads to authentication. Any other non-2xx means the proxy was reached but refused
    // the destination, so it raises HostException.
    if (status == 407) {
        authenticateConnect(*this, socket, response);
    } else if (!isSuccess(status)) {
        setErrorText("Bad HTTP Proxy response code: %d", status);
        throw HostException();
    }
    // This is reached only after a 2xx, either directly or after authentication succeeded.
    listener->onTargetConnected();
}

void ProxyClient::connectSocks4(TcpSocket& socket) {
    // Failures while reaching the proxy become ProxyException, and failures during the request
    // become HostException.
    socksStage<ProxyException>(*this, "Failed: Timeout expired while connecting to proxy.",
                               "Failed: Socket exception while connecting to proxy.", [&] {
                                   listener->onProxyConnecting();
                                   connectToProxy(socket, proxyHost.c_str(), proxyPort);
                                   listener->onProxyConnected();
                               });
    socksStage<HostException>(*this, "Failed: Timeout expired.", "Failed: Socket exception.", [&] {
        listener->onTargetConnecting();
        socks4Request(*this, socket);
        listener->onTargetConnected();
    });
}

void ProxyClient::connectSocks5(TcpSocket& socket) {
    // The method negotiation is in the first stage, so a socket failure there counts against the
    // proxy, not the destination.
    socksStage<ProxyException>(*this, "Failed: Timeout expired.", "Failed: Socket exception.", [&] {
        listener->onProxyConnecting();
        connectToProxy(socket, proxyHost.c_str(), proxyPort);
        listener->onProxyConnected();
        socks5Negotiate(*this, socket);
    });
    socksStage<HostException>(*this, "Failed: Timeout expired.", "Failed: Socket exception.", [&] {
        listener->onTargetConnecting();
        socks5Request(*this, socket);
        listener->onTargetConnected();
    });
}

void ProxyClient::connectAutoDetect(TcpSocket& socket) {
    // connect() stores what it is given into these very fields.
    String host(destHost), via(proxyHost);
    auto port = static_cast<unsigned short>(destPort);
    auto viaPort = static_cast<unsigned short>(proxyPort);
    // Each kind goes through connect(), which clears the error text, restarts the deadline and
    // stores the kind in `type`. Every kind therefore gets the full timeout, and on success `type`
    // holds the kind that worked.
    for (int kind : {HttpConnect, Socks5, Socks4, HttpTunnel}) {
        // The tunnel is tried last, and only when a tunnel server URL is set.
        if (kind == HttpTunnel && tunnelServerUrl.isEmpty())
            break;
        try {
            connect(socket, host.c_str(), port, via.c_str(), viaPort, kind);
            return;
        } catch (Exception&) {
            // Any exception, including the authentication-required kinds, moves on to the next
            // kind on a freshly opened socket.
            socket.close();
            socket.open();
        }
    }
    // The next connect detects again instead of sticking to the kind tried last.
    type = AutoDetect;
    // This replaces the last kind's own error text.
    setErrorText("Unknown proxy type");
    throw ProxyException();
}

} // namespace vel
