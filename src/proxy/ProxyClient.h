// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>

#include "base/Exceptions.h"
#include "base/String.h"

namespace vel {

class TcpSocket;
class TcpHttpProxy;
class HttpResponse;

// Owns the tunnel's local relay server; defined beside the tunnel kind.
struct TunnelProxyDeleter {
    void operator()(TcpHttpProxy* proxy) const;
};

// Opens the TCP connection of an HTTP client, directly or through a proxy.
// The settings are plain fields that the owner writes before connect().
class ProxyClient {
public:
    enum ProxyType { Direct = 0, HttpConnect = 1, Socks4 = 2, Socks5 = 3, HttpTunnel = 4, AutoDetect = 5 };

    class EventListener {
    public:
        virtual ~EventListener();
        virtual void onProxyConnecting() = 0;
        virtual void onProxyConnected() = 0;
        virtual void onTargetConnecting() = 0;
        virtual void onTargetConnected() = 0;
    };

    class NullEventListener : public EventListener {
    public:
        void onProxyConnecting() override {}
        void onProxyConnected() override {}
        void onTargetConnecting() override {}
        void onTargetConnected() override {}
    };

    // The one stateless instance that every new client listens with.
    static NullEventListener& nullListener();

    class ProxyException : public Exception {};
    class ProxyAuthenticationRequiredException : public ProxyException {};
    class ProxyBasicAuthenticationRequiredException : public ProxyAuthenticationRequiredException {};
    class ProxyDigestAuthenticationRequiredException : public ProxyAuthenticationRequiredException {};
    class ProxyNTLMAuthenticationRequiredException : public ProxyAuthenticationRequiredException {};
    class ProxyUnknownAuthenticationRequiredException : public ProxyAuthenticationRequiredException {};
    class ProxyAuthenticationFailedException : public ProxyException {};
    class HostException : public Exception {};

    ProxyClient();
    virtual ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    // Kinds outside 0..5 only set errorText() and return without raising.
    void connect(TcpSocket& socket, const char* destHost, unsigned short destPort, const char* proxyHost,
                 unsigned short proxyPort, int type);

    const String& errorText() const { return lastError; }
    // printf-style; the proxied kinds explain their failures here before raising.
    void setErrorText(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Milliseconds until `deadline`: -1 without limit, 0 once passed.
    int remainingTime() const;
    // Milliseconds from now until a currentTimeMillis() instant, 0 once passed.
    static int millisUntil(int64_t instant);
    // Opens the connection to the proxy (or, for Direct, the destination). Virtual so that a
    // harness can hand the procedures a connection of its own.
    virtual void connectToProxy(TcpSocket& socket, const char* host, int port);

    // Settings.
    int type = Direct;
    String proxyHost;
    int proxyPort = 0;
    String userName;
    String password;
    String domain;
    int timeout = 15000;
    EventListener* listener;
    String tunnelServerUrl;
    int tunnelRetryDelay = 500;

    // State kept across connects. The saved Proxy-Authorization answer goes only to the proxy
    // (host and port, as written in the settings) that it was made for.
    String authorization;
    String authorizationHost;
    int authorizationPort = 0;
    String destHost;
    int destPort = 0;
    int64_t deadline = 0; // currentTimeMillis() clock
    std::unique_ptr<TcpHttpProxy, TunnelProxyDeleter> tunnelProxy;

    // Procedures of the kinds; connect() dispatches to them after storing
    // destination, proxy and type in the fields above.
    void connectDirect(TcpSocket& socket);
    void connectHttpConnect(TcpSocket& socket);
    void connectSocks4(TcpSocket& socket);
    void connectSocks5(TcpSocket& socket);
    void connectHttpTunnel(TcpSocket& socket);
    void connectAutoDetect(TcpSocket& socket);

    // Saves an answer for the current proxyHost and proxyPort.
    void saveAuthorization(const String& answer);
    // The saved answer when it was made for the current proxy; null otherwise.
    const char* savedAuthorization() const;

    // Steps shared by the proxied kinds.
    unsigned char readProxyByte(TcpSocket& socket);
    void sendConnectRequest(TcpSocket& socket, const char* auth);
    void readProxyResponse(TcpSocket& socket, HttpResponse& response);
    static const char* socksReplyText(int code);

private:
    String lastError;
};

} // namespace vel
