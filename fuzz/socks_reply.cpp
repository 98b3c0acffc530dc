// A proxy's reply bytes as SOCKS4, SOCKS5 or HTTP CONNECT reads them. The first
// byte picks the kind and whether a user name is set; the rest is what the
// proxy sends, after which it closes the connection.
#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"

namespace {

int listener = -1;
unsigned short listenerPort = 0;

bool setUp() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    listenerPort = ntohs(addr.sin_port);
    return true;
}

// Every connection the client opens gets the reply, then the end of the
// stream; the client's bytes are drained until it closes.
void serve(const std::string& reply, const std::atomic<bool>& done) {
    while (!done) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (!reply.empty() && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
            // The client may already be gone.
        }
        shutdown(fd, SHUT_WR);
        char buf[512];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = setUp();
    if (!ready || size == 0)
        return 0;
    static const int kinds[] = {vel::ProxyClient::Socks4, vel::ProxyClient::Socks5,
                                vel::ProxyClient::HttpConnect};
    int kind = kinds[data[0] % 3];
    bool withUser = data[0] & 0x80;
    std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::atomic<bool> done{false};
    std::thread server(serve, std::cref(reply), std::cref(done));
    {
        vel::ProxyClient client;
        client.timeout = 2000;
        if (withUser) {
            client.userName = "user";
            client.password = "password";
        }
        vel::TcpSocket socket;
        try {
            client.connect(socket, "127.0.0.1", 80, "127.0.0.1", listenerPort, kind);
        } catch (vel::Exception&) {
        }
    }
    done = true;
    server.join();
    return 0;
}
