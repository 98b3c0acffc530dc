// SPDX-License-Identifier: MIT
#include "proxy/ProxyClient.h"
#include "proxy/TcpHttpProxy.h"

namespace vel {

void TunnelProxyDeleter::operator()(TcpHttpProxy* proxy) const {
    delete proxy;
}

// On the first call, starts a local relay on loopback port 0, which lets the system pick the port.
// Later calls only update the running relay's upstream proxy, credentials and server URL. Each
// call then connects the socket to destHost:destPort with CONNECT through the relay.
void ProxyClient::connectHttpTunnel(TcpSocket& socket) {
    bool fresh = !tunnelProxy;
    if (fresh) {
        tunnelProxy.reset(new TcpHttpProxy());
        tunnelProxy->setListenAddress("127.0.0.1", 0);
    }
    try {
        tunnelProxy->setUpstreamProxy(proxyHost.c_str(), proxyPort);
        tunnelProxy->setCredentials(userName, password, domain);
        tunnelProxy->setServerUrl(tunnelServerUrl);
        if (fresh) {
            tunnelProxy->setRetryDelay(tunnelRetryDelay);
            tunnelProxy->start();
        }
    } catch (...) {
        // Only a relay made by this call is discarded. A relay already running stays in place when
        // a later reconfiguration throws.
        if (fresh)
            tunnelProxy.reset();
        throw;
    }

    // The relay serves only clients that present this process's token; the
    // CONNECT procedure sends it as the cached authorization.
    authorization = TcpHttpProxy::accessToken();
    authorizationHost = "127.0.0.1";
    // Read after start, because start returns only once the server has stored its bound address in
    // place of port 0.
    authorizationPort = tunnelProxy->listenPort();
    String host = destHost;
    connect(socket, host.c_str(), static_cast<unsigned short>(destPort), "127.0.0.1",
            static_cast<unsigned short>(tunnelProxy->listenPort()), HttpConnect);
}

} // namespace vel
