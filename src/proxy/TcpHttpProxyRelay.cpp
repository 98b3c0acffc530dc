// SPDX-License-Identifier: MIT
#include "proxy/TcpHttpProxyRelay.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "net/Socket.h"
#include "proxy/ProxyClient.h"
#include "proxy/Thread.h"

namespace vel {

namespace {

// Bounds on the local client's CONNECT head, which is read before anything
// else is known about the client.
constexpr int maxHeadLine = 1000;
// Counts every complete head line, the request line included; the 101st line refuses the client.
constexpr int maxHeadLines = 100;
// Longest single wait while writing to the client, so a stop request is seen.
constexpr int sendSlice = 200;
// Milliseconds per receive in establishSession, so the stop request and the deadline are checked
// at least this often.
constexpr int clientReadTimeout = 100;

// Steady-clock seconds have no fixed origin; only differences, such as between session start and
// deadline, are meaningful.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Comparison whose time does not depend on where the texts differ.
bool sameSecret(const String& a, const String& b) {
    // Unequal lengths return at once. For equal lengths, every byte difference is ORed together,
    // so the loop always visits all characters.
    if (a.length() != b.length())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.length(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

TcpHttpProxyRelay::Factory::Factory() = default;

TCPServer::Relay* TcpHttpProxyRelay::Factory::createRelay() {
    auto* relay = new TcpHttpProxyRelay();
    std::lock_guard<std::mutex> guard(settingsLock);
    // Copies the factory's whole TunnelSettings part under settingsLock, giving each relay a
    // consistent snapshot that later setter calls never change.
    static_cast<TunnelSettings&>(*relay) = *this;
    return relay;
}

const String& TcpHttpProxyRelay::describePeer() {
    // Built once and cached. When the reverse name lookup throws, only the dotted address and port
    // are shown.
    if (peerText.isEmpty()) {
        SocketAddress peer = peerAddress(client.handle());
        String dotted = peer.toDottedText();
        try {
            String name = peer.toHostName();
            format(peerText, "<%s/%s:%d>", name.c_str(), dotted.c_str(), peer.port());
        } catch (Exception&) {
            format(peerText, "<%s:%d>", dotted.c_str(), peer.port());
        }
    }
    return peerText;
}

void TcpHttpProxyRelay::log(const char* fmt, ...) {
    // With no sink, returns before formatting or describing the peer, so no name lookup happens.
    if (!logSink)
        return;
    String message;
    va_list ap;
    va_start(ap, fmt);
    vformat(message, fmt, ap);
    va_end(ap);
    const String& peer = describePeer();
    logSink->write("Relay %s> %s -> %s", sessionId.c_str(), message.c_str(), peer.c_str());
}

// Runs on a worker either after admit already read the head on the server thread, with headDone
// set, or with the head still unread, which establishSession then reads here. acceptLogged and
// sessionStart keep the accept log and the deadline from being set twice.
void TcpHttpProxyRelay::serve() {
    if (!acceptLogged) {
        acceptLogged = true;
        log("Accepted connection");
    }
    if (sessionStart == 0) {
        sessionStart = nowSeconds();
        sessionDeadline = sessionStart + sessionTimeout;
    }
    try {
        if (!headDone)
            establishSession();
        exchange();
    } catch (CloseChannelException&) {
        log("Closing channel");
    } catch (Exception&) {
        log("Uncaught exception");
    }
    // Empties the body, so the close command posts no client bytes.
    upstream.clear();
    // Without a session id the server holds no tunnel of ours to close.
    if (!sessionId.isEmpty())
        sendCommand(CloseTunnel);
    close();
    log("Channel closed");
}

// Takes the smaller of headTimeout and sessionTimeout, converted from seconds and floored at 0.
// For example, headTimeout 10000 and sessionTimeout 30 give min(10000, 30000) = 10000 ms. long
// long keeps the times-1000 product from overflowing int.
int TcpHttpProxyRelay::admissionLimit() {
    long long session = static_cast<long long>(sessionTimeout) * 1000;
    return static_cast<int>(std::max<long long>(0, std::min<long long>(headTimeout, session)));
}

TCPServer::Relay::Admission TcpHttpProxyRelay::refuse(const char* message) {
    if (message)
        log("%s", message);
    return Refused;
}

// Parses the CONNECT head as its bytes arrive. Input is cut at each LF, a partial line is kept in
// headLine across calls, and each complete line is trimmed, ended with CRLF and fed to the parser.
// The call with no bytes right after the accept only logs, sets the deadline and returns Waiting.
TCPServer::Relay::Admission TcpHttpProxyRelay::admit(const char* data, int length) {
    if (!acceptLogged) {
        acceptLogged = true;
        log("Accepted connection");
        sessionStart = nowSeconds();
        sessionDeadline = sessionStart + sessionTimeout;
    }
    int at = 0;
    while (at < length && !headDone) {
        const char* lf =
            static_cast<const char*>(std::memchr(data + at, '\n', static_cast<size_t>(length - at)));
        // With no LF left, the rest is a partial line, and the loop ends after appending it.
        int end = lf ? static_cast<int>(lf - data) : length;
        headLine.append(data + at, end - at);
        at = lf ? end + 1 : length;
        // Checked before the LF test, so a line that grows without an LF over several reads is
        // refused once it passes 1000 characters.
        if (headLine.length() > maxHeadLine)
            return refuse("Uncaught exception"); // as a line over the reader's limit ends it
        if (!lf)
            break;
        if (++headLines > maxHeadLines)
            return refuse(nullptr);
        headLine.trim();
        headLine.append("\r\n");
        try {
            request.feed(headLine.data(), headLine.length());
        } catch (Exception&) {
            return refuse("Uncaught exception");
        }
        headLine.clear();
        // The request line is not complete yet, so no method is known.
        if (request.state() == HttpMessage::StartLine)
            continue;
        // Anything but CONNECT is refused as soon as its request line is read.
        String method = request.method();
        method.toUpperCase();
        if (method != "CONNECT") {
            log("Bad method: %s", request.method().c_str());
            return Refused;
        }
        // Leaving the Headers state means the blank line ended the head; only then is
        // authorization checked.
        if (request.state() == HttpMessage::Headers)
            continue;
        headDone = true;
        // An empty requirement skips the check.
        if (!requiredAuthorization.isEmpty()) {
            int i = request.findHeader("Proxy-Authorization");
            if (i < 0 || !sameSecret(request.headers()[i].value, requiredAuthorization))
                return refuse("Client not authorized");
        }
        destHost = request.host();
        destPort = request.port();
    }
    if (!headDone)
        return Waiting;
    // Bytes after the head already belong to the tunnel stream. They are kept in early and sent
    // once the session exists.
    if (at < length)
        early.appendBytes(data + at, length - at);
    return Admitted;
}

// Only for relays that never got a worker. No session was opened, so no CloseTunnel is sent.
void TcpHttpProxyRelay::dropped(DropReason reason) {
    if (reason == TimedOut)
        log("Session establishment timeout expired");
    log("Closing channel");
    log("Channel closed"); // the socket closes with the relay, right after
}

// The head when no server screened it: read here, within the same limit.
void TcpHttpProxyRelay::establishSession() {
    // The deadline counts from this call, not from the accept.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(admissionLimit());
    char buffer[4096];
    for (;;) {
        Thread::checkStop();
        if (std::chrono::steady_clock::now() >= deadline) {
            log("Session establishment timeout expired");
            throw CloseChannelException();
        }
        int n = receive(client.handle(), buffer, sizeof buffer, clientReadTimeout);
        // Nothing arrived within clientReadTimeout, so the loop checks stop and the deadline
        // again.
        if (n <= 0)
            continue;
        switch (admit(buffer, n)) {
        case Admitted:
            return;
        case Refused:
            throw CloseChannelException();
        case Waiting:
            break;
        }
    }
}

// Each pass posts at most one chunk of client bytes, as an Open while no session id exists and as
// Data after that, then writes the server's payload to the client. The client gets "200 OK" only
// after the first answer has supplied a session id.
void TcpHttpProxyRelay::exchange() {
    // The receive below is passed this 0 as its wait, so a pass without client bytes still polls
    // the server with an empty body.
    client.setTimeout(0);
    bool clientGone = false;
    bool replied = false;
    while (isRunning()) {
        Thread::checkStop();

        upstream.clear();
        // Early bytes wait until the session id exists, so the Open goes out empty. The client is
        // not read meanwhile, which keeps its bytes in order.
        if (early.count() > 0) {
            // Sent with the first data command, once the tunnel is open.
            if (!sessionId.isEmpty()) {
                upstream.appendBytes(early.data(), early.count());
                early.clear();
            }
        } else if (!clientGone) {
            try {
                // Grown to readSize for the receive, then cut to the count received.
                upstream.setCount(readSize);
                int n = receive(client.handle(), upstream.data(), readSize, client.timeout());
                upstream.setCount(n);
            } catch (Exception&) {
                log("Client socket closed");
                upstream.clear();
                clientGone = true;
            }
        }

        // A changed count after the command means the HTTP client opened a new connection.
        int connectionsBefore = http.connectionsOpened();
        sendCommand(sessionId.isEmpty() ? Open : Data);
        int status = http.response().status();
        if (status != 200) {
            log("Response code: %d", status);
            // A status line goes to the client only before the tunnel is set up. After "200 OK"
            // the client reads raw stream bytes.
            if (sessionId.isEmpty() && !replied && !clientGone)
                replyToClient(status, "Cannot connect");
            close();
            break;
        }

        // Each answer's first line replaces sessionId.
        int payload = readAnswer(downstream, sessionId);
        // Another open would start a second tunnel behind the client's back.
        if (sessionId.isEmpty()) {
            log("Missing session id");
            throw CloseChannelException();
        }
        if (!replied && !clientGone) {
            replyToClient(200, "OK");
            replied = true;
        }
        int rest = downstream.count() - payload;
        if (rest > 0 && !clientGone)
            sendToClient(downstream.data() + payload, rest);
        // Once the client has gone, this pass's empty Data command was the last; serve then sends
        // CloseTunnel.
        if (clientGone)
            throw CloseChannelException();
        // Paces the polling when the connection was not kept: a server that
        // closes after every answer would otherwise get a new connection per poll.
        if (http.connectionsOpened() != connectionsBefore)
            Thread::sleep(retryDelay);
    }
}

// Splits the answer at its first LF: the trimmed text before it becomes the session id, and the
// return value is where the payload starts. For example, "abc\nXYZ" gives id "abc", returns 4 and
// leaves 3 payload bytes. With no LF, sessionId is unchanged and the return is the full count, so
// the payload is empty.
int TcpHttpProxyRelay::readAnswer(const Array<char>& answer, String& sessionId) {
    for (int i = 0; i < answer.count(); ++i) {
        if (answer[i] == '\n') {
            sessionId.assign(answer.data(), i);
            sessionId.trim();
            return i + 1;
        }
    }
    return answer.count();
}

void TcpHttpProxyRelay::replyToClient(int status, const char* reason) {
    String reply;
    // A status line and a blank line, no headers: for example, "HTTP/1.0 200 OK\r\n\r\n".
    format(reply, "HTTP/1.0 %d %s\r\n", status, reason);
    reply.append("\r\n");
    sendToClient(reply.data(), reply.length());
}

// Sends everything in waits of at most 200 ms, checking for a stop between them. A negative send
// timeout sets no overall limit. Otherwise the whole write must fit in it, and the last wait is
// shortened: a 500 ms limit gives 200, 200, 100.
void TcpHttpProxyRelay::sendToClient(const char* data, int len) {
    int limit = client.sendTimeout();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
    int sent = 0;
    while (sent < len) {
        Thread::checkStop();
        int slice = sendSlice;
        if (limit >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw CloseChannelException(); // the client stopped reading; a gap would corrupt its stream
            if (left.count() < slice)
                slice = static_cast<int>(left.count());
        }
        sent += sendWithTimeout(client.handle(), data + sent, len - sent, slice);
    }
}

void TcpHttpProxyRelay::sendCommand(int cmd) {
    String query;
    if (cmd == Open)
        format(query, "cmd=%d&host=%s&port=%d&rid=%d", cmd, destHost.c_str(), destPort, rid);
    else
        format(query, "cmd=%d&id=%s&rid=%d", cmd, sessionId.c_str(), rid);
    String url = serverUrl + "?" + query;

    ProxyClient& proxy = http.proxy;
    proxy.type = ProxyClient::HttpTunnel; // a plain forwarding proxy to the HTTP client
    proxy.proxyHost = proxyAddress.toDottedText();
    proxy.proxyPort = proxyAddress.port();
    proxy.userName = userName;
    proxy.password = password;
    proxy.domain = domain;
    proxy.authorization.clear();
    http.savedProxyAuthorization.clear();
    http.setHeader("Pragma", "no-cache");
    http.setHeader("Content-Type", "application/octet-stream");

    // 500, 502 and 503 end the channel at once. 501 and any other status, including 0 when no
    // response arrived, use up a try. With maxTries 20, the 20th failure ends the channel; with
    // maxTries 0 or less, no post is made at all.
    int tries = 0;
    while (tries < maxTries) {
        // A failure before any response must read as status 0, not as the
        // previous exchange's status.
        http.response().clear();
        try {
            http.post(url.c_str(), upstream, &downstream);
            ++rid;
            return;
        } catch (Exception&) {
            int status = http.response().status();
            switch (status) {
            case 500:
                log("TcpOverHttpSrv FAILED to connect to the destination server. rid %d, response %d", rid,
                    status);
                throw CloseChannelException();
            case 502:
                log("TcpOverHttpSrv FAILED to find the tunnel - rid %d, response %d", rid, status);
                throw CloseChannelException();
            case 503:
                log("TcpOverHttpSrv FAILED to create a tunnel. rid %d, response %d", rid, status);
                throw CloseChannelException();
            case 501:
                ++tries;
                log("TcpOverHttpSrv FAILED to transmit data. Try %d/%d, rid %d, response %d", tries, maxTries,
                    rid, status);
                break;
            default:
                ++tries;
                log("FAILED to send data to the server. Try %d/%d, rid %d, response %d", tries, maxTries, rid,
                    status);
                break;
            }
        }
        // No pause after the last failed try.
        if (tries < maxTries) {
            Thread::sleep(retryDelay);
            Thread::checkStop();
        }
    }
    log("Max number of tries %d reached. Close the channel.", maxTries);
    throw CloseChannelException();
}

} // namespace vel
