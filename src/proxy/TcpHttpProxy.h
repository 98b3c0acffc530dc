// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"
#include "proxy/TCPServer.h"
#include "proxy/TcpHttpProxyRelay.h"

namespace vel {

// Local end of the TCP-over-HTTP tunnel: a TCP server that speaks CONNECT to
// its local client and relays each accepted connection to the tunnel server.
// It serves only clients that present accessToken() as their
// Proxy-Authorization, so other local processes cannot borrow the upstream
// proxy's credentials through it.
class TcpHttpProxy {
public:
    TcpHttpProxy();
    virtual ~TcpHttpProxy();
    TcpHttpProxy(const TcpHttpProxy&) = delete;
    TcpHttpProxy& operator=(const TcpHttpProxy&) = delete;

    void setListenAddress(const char* host, int port);
    // Resolves host now; UnknownHostException passes through.
    void setUpstreamProxy(const char* host, int port);
    void setCredentials(const String& userName, const String& password, const String& domain);
    void setServerUrl(const String& url);
    void setRetryDelay(int ms);
    // Raises TCPServer::StartupException when the server cannot listen.
    void start() { server.start(); }
    int listenPort() const { return server.address.port(); }

    // Proxy-Authorization value of this process's tunnel clients: random,
    // made once per process.
    static const String& accessToken();

    TCPServer server;
    TcpHttpProxyRelay::Factory factory;
};

} // namespace vel
