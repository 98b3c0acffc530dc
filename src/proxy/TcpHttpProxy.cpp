// SPDX-License-Identifier: MIT
#include "proxy/TcpHttpProxy.h"

#include <sys/random.h>

#include <mutex>
#include <random>

namespace vel {

namespace {

// Builds "Bearer " plus 32 lowercase hex digits from 16 random bytes. getrandom is called until
// all 16 bytes are filled. On an error or a zero return, the whole buffer is refilled from
// std::random_device instead.
String makeToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        std::random_device device;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    static const char hex[] = "0123456789abcdef";
    String token("Bearer ");
    for (unsigned char b : bytes) {
        // High nibble first, then the low one: byte 0xa7 becomes "a7".
        token.append(hex[b >> 4]);
        token.append(hex[b & 15]);
    }
    return token;
}

} // namespace

TcpHttpProxy::TcpHttpProxy() {
    // Every relay this factory creates copies these defaults and requiredAuthorization, so a
    // client without the process token is refused.
    server.factory = &factory;
    // Room for a crowd of local connects, so the owner's own connect is not turned away.
    server.backlog = 128;
    factory.readSize = 10000;
    factory.sessionTimeout = 30;
    factory.retryDelay = 500;
    factory.maxTries = 20;
    factory.logSink = nullptr;
    factory.requiredAuthorization = accessToken();
}

TcpHttpProxy::~TcpHttpProxy() {
    // Runs before any member is destroyed, so the server thread, which uses factory through a
    // pointer, is stopped while factory still exists.
    server.stop(true);
}

const String& TcpHttpProxy::accessToken() {
    // A function-local static is initialized once, on the first call, and C++ makes that
    // initialization thread-safe; every caller shares the same token.
    static const String token = makeToken();
    return token;
}

void TcpHttpProxy::setListenAddress(const char* host, int port) {
    server.address.setHostAndPort(host, port);
}

void TcpHttpProxy::setUpstreamProxy(const char* host, int port) {
    SocketAddress address;
    address.setHostAndPort(host, port);
    // The address is resolved before the lock is taken. The lock only guards the settings that
    // createRelay copies, so changes reach relays created afterwards.
    std::lock_guard<std::mutex> guard(factory.settingsLock);
    factory.proxyAddress = address;
}

void TcpHttpProxy::setCredentials(const String& userName, const String& password, const String& domain) {
    std::lock_guard<std::mutex> guard(factory.settingsLock);
    factory.userName = userName;
    factory.password = password;
    factory.domain = domain;
}

void TcpHttpProxy::setServerUrl(const String& url) {
    std::lock_guard<std::mutex> guard(factory.settingsLock);
    factory.serverUrl = url;
}

void TcpHttpProxy::setRetryDelay(int ms) {
    std::lock_guard<std::mutex> guard(factory.settingsLock);
    factory.retryDelay = ms;
}

} // namespace vel
