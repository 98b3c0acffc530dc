// SPDX-License-Identifier: MIT
#include "proxy/ProxyClient.h"

#include <cstdarg>

#include "net/Socket.h"
#include "net/SocketAddress.h"
#include "net/TcpSocket.h"

namespace vel {

ProxyClient::EventListener::~EventListener() = default;

// Every client that is not given a listener of its own calls into this one object; it holds no
// state, so sharing it costs nothing.
ProxyClient::NullEventListener& ProxyClient::nullListener() {
    static NullEventListener shared;
    return shared;
}

ProxyClient::ProxyClient() : listener(&nullListener()) {}

ProxyClient::~ProxyClient() = default;

void ProxyClient::setErrorText(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vformat(lastError, fmt, ap);
    va_end(ap);
}

// Clamps to the int range: an instant 5000 ms ahead gives 5000, one already passed gives 0, and
// one more than INT32_MAX ms ahead gives INT32_MAX.
int ProxyClient::millisUntil(int64_t instant) {
    int64_t left = instant - currentTimeMillis();
    if (left <= 0)
        return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// A negative timeout means no limit; otherwise this is what is left of the budget that connect()
// started.
int ProxyClient::remainingTime() const {
    return timeout < 0 ? -1 : millisUntil(deadline);
}

void ProxyClient::connectToProxy(TcpSocket& socket, const char* host, int port) {
    // The socket takes an unsigned short, so ports above 65535 are refused with EINVAL and
    // negative ones become 0.
    if (port > 65535)
        throw SocketException(EINVAL);
    if (socket.handle() == 0)
        socket.open();
    // Through the socket, which reaches IPv6 literals and binds to its local address.
    socket.connect(host, static_cast<unsigned short>(port < 0 ? 0 : port), remainingTime());
}

void ProxyClient::connect(TcpSocket& socket, const char* destHost, unsigned short destPort,
                          const char* proxyHost, unsigned short proxyPort, int type) {
    lastError.clear();
    // Each call starts a fresh budget: with the default 15000, every step of this connect shares
    // 15 s from here. With a negative timeout the deadline is never read.
    deadline = currentTimeMillis() + timeout;
    // The arguments may alias the fields they are stored in.
    String dest(destHost ? destHost : "");
    String proxy(proxyHost ? proxyHost : "");
    this->proxyHost = proxy;
    this->proxyPort = proxyPort;
    this->type = type;
    this->destHost = dest;
    this->destPort = destPort;
    switch (type) {
    case Direct:
        connectDirect(socket);
        break;
    case HttpConnect:
        connectHttpConnect(socket);
        break;
    case Socks4:
        connectSocks4(socket);
        break;
    case Socks5:
        connectSocks5(socket);
        break;
    case HttpTunnel:
        connectHttpTunnel(socket);
        break;
    case AutoDetect:
        connectAutoDetect(socket);
        break;
    default:
        setErrorText("Failed: Unknown proxy type #%d", type);
        break;
    }
}

void ProxyClient::connectDirect(TcpSocket& socket) {
    // The proxy events fire as well, so a listener gets the same four events in the same order
    // whatever the kind.
    listener->onProxyConnecting();
    listener->onProxyConnected();
    listener->onTargetConnecting();
    connectToProxy(socket, destHost.c_str(), destPort);
    listener->onTargetConnected();
}

void ProxyClient::saveAuthorization(const String& answer) {
    authorization = answer;
    authorizationHost = proxyHost;
    authorizationPort = proxyPort;
}

const char* ProxyClient::savedAuthorization() const {
    // The answer is offered only while the settings still name the host and port it was saved for;
    // an empty answer counts as none.
    if (authorization.isEmpty() || authorizationHost != proxyHost || authorizationPort != proxyPort)
        return nullptr;
    return authorization.c_str();
}

} // namespace vel
