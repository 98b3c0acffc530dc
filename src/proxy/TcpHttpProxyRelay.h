// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <mutex>

#include "base/Array.h"
#include "base/String.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "net/SocketAddress.h"
#include "proxy/LogSink.h"
#include "proxy/TCPServer.h"

namespace vel {

// A relay's settings: set on its factory, copied into each relay it makes.
struct TunnelSettings {
    LogSink* logSink = nullptr; // not owned; null: no logging
    SocketAddress proxyAddress; // upstream forwarding proxy; port 0: none
    String serverUrl;
    int readSize = 10000;
    int sessionTimeout = 60; // seconds
    // Limit for the local client's CONNECT head (ms), within sessionTimeout. The owner sends
    // its head at once; anyone slower is dropped before holding a worker.
    int headTimeout = 2000;
    String userName;
    String password;
    String domain;
    int retryDelay = 500; // ms
    int maxTries = 20;
    // Proxy-Authorization value that every CONNECT must carry; empty accepts
    // any client.
    String requiredAuthorization;
};

// One tunnelled channel: takes the local client's CONNECT request and then
// carries its bytes to and from the tunnel server as a series of HTTP POSTs.
class TcpHttpProxyRelay : public TCPServer::Relay, public TunnelSettings {
public:
    enum Command { Open = 0, Data = 1, CloseTunnel = 2 };

    class Factory : public TCPServer::RelayFactory, public TunnelSettings {
    public:
        Factory();

        // Copies the settings into a new relay.
        TCPServer::Relay* createRelay() override;

        // Held while the settings are changed and while a relay copies them.
        std::mutex settingsLock;
    };

    TcpHttpProxyRelay() = default;

    void serve() override;
    // Reads the CONNECT head as it arrives and checks the token as soon as the head is complete.
    Admission admit(const char* data, int length) override;
    int admissionLimit() override;
    void dropped(DropReason reason) override;

    // Runs one tunnel command and counts it in rid; raises
    // CloseChannelException when the server refuses for good.
    void sendCommand(int cmd);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Reads a tunnel server's 200 answer: the session id line (which sets sessionId) and the
    // bytes for the client, which start at the returned offset. Without a line feed the id
    // stays as it was and nothing is for the client.
    static int readAnswer(const Array<char>& answer, String& sessionId);

    String peerText;
    HttpClient http;
    HttpRequest request;
    int rid = 0;
    String destHost;
    int destPort = 80;
    Array<char> upstream;
    Array<char> downstream;
    int64_t sessionStart = 0;    // seconds
    int64_t sessionDeadline = 0; // seconds
    String sessionId;
    // The unfinished line of the CONNECT head, the head lines so far, and any bytes the client
    // sent after the head (its first upstream data).
    String headLine;
    int headLines = 0;
    bool headDone = false;
    bool acceptLogged = false;
    Array<char> early;

private:
    Admission refuse(const char* message);
    void establishSession();
    void exchange();
    // Sends everything or raises; a stop request interrupts a client that
    // does not read.
    void sendToClient(const char* data, int len);
    void replyToClient(int status, const char* reason);
    const String& describePeer();
};

} // namespace vel
