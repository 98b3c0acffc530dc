// SPDX-License-Identifier: MIT
// A proxy's reply bytes as SOCKS4, SOCKS5 or HTTP CONNECT reads them. The first
// byte picks the kind and whether a user name is set; the rest is what the
// proxy sends, after which it closes the connection. Each connection the client
// opens is one end of a socket pair whose other end already holds the reply, so
// no network and no server thread are involved.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"

namespace {

class PairedClient : public vel::ProxyClient {
public:
    explicit PairedClient(std::string reply) : reply(std::move(reply)) {}

    void connectToProxy(vel::TcpSocket& socket, const char*, int) override {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            throw vel::SocketException();
        // A reply longer than the pair's buffer is cut there; the inputs stay far below it.
        size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = ::send(ends[1], reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(ends[1], SHUT_WR);
        socket.close();
        socket.adopt(ends[0]);
        if (peer >= 0)
            ::close(peer);
        peer = ends[1]; // open until the next connection, so the client's sends do not fail early
    }

    ~PairedClient() override {
        if (peer >= 0)
            ::close(peer);
    }

private:
    std::string reply;
    int peer = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 60000)
        return 0;
    static const int kinds[] = {vel::ProxyClient::Socks4, vel::ProxyClient::Socks5,
                                vel::ProxyClient::HttpConnect};
    int kind = kinds[data[0] % 3];
    bool withUser = data[0] & 0x80;
    PairedClient client(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    // Every byte is there from the start: a read that has to wait is the end of the reply.
    client.timeout = 200;
    if (withUser) {
        client.userName = "user";
        client.password = "password";
    }
    vel::TcpSocket socket;
    try {
        client.connect(socket, "127.0.0.1", 80, "127.0.0.1", 1080, kind);
    } catch (vel::Exception&) {
    }
    return 0;
}
