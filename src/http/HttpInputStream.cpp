// SPDX-License-Identifier: MIT
#include "http/HttpInputStream.h"

#include "base/Exceptions.h"
#include "net/TcpSocket.h"

namespace vel {

// remainingBytes starts at 0, which reads as an already finished body until setRemaining is
// called.
HttpInputStream::HttpInputStream() : src(nullptr), remainingBytes(0), keep(true), conn(nullptr) {}

HttpInputStream::~HttpInputStream() {
    HttpInputStream::close();
}

void HttpInputStream::setConnection(bool keepAlive, TcpSocket* connection) {
    keep = keepAlive;
    conn = connection;
}

// The socket is closed only when the connection is not kept; conn is dropped either way, so later
// calls leave the socket alone.
void HttpInputStream::endOfBody() {
    if (!keep && conn)
        conn->close();
    conn = nullptr;
}

template <typename Read> int HttpInputStream::fromSource(Read readSource) {
    if (remainingBytes == 0) {
        endOfBody();
        return -1;
    }
    if (!src)
        throw IOException();
    int n;
    try {
        n = readSource();
    } catch (TimeoutException&) {
        throw TimeoutException();
    } catch (SocketException&) {
        // With remaining -1 the body runs until the connection closes, so a socket failure is its
        // normal end.
        if (remainingBytes == -1)
            return -1;
        throw IOException();
    }
    return n;
}

void HttpInputStream::delivered(int n) {
    // Only a known length counts down; -1 stays unbounded.
    if (remainingBytes > 0 && n > 0) {
        remainingBytes -= n;
        if (remainingBytes == 0)
            endOfBody();
    }
}

int HttpInputStream::read(char* buf, int size, int timeoutMs) {
    // Keeps reads inside the body: with 5 bytes left and size 4096, only 5 are requested, so the
    // next response's bytes stay in the source.
    if (remainingBytes > 0 && remainingBytes < size)
        size = remainingBytes;
    int n = fromSource([&] { return src->read(buf, size, timeoutMs < 0 ? -1 : timeoutMs); });
    delivered(n);
    return n;
}

int HttpInputStream::readByte(int timeoutMs) {
    int c = fromSource([&] { return src->readByte(timeoutMs < 0 ? -1 : timeoutMs); });
    delivered(c < 0 ? 0 : 1);
    return c;
}

std::int64_t HttpInputStream::available() {
    if (remainingBytes == 0) {
        endOfBody();
        return 0;
    }
    if (!src)
        throw IOException();
    std::int64_t a;
    try {
        a = src->available();
    } catch (Exception&) {
        throw IOException();
    }
    if (remainingBytes > 0 && a > remainingBytes)
        a = remainingBytes;
    return a;
}

void HttpInputStream::close() {
    // The connection is released only when the body is used up or unbounded; src is dropped either
    // way.
    if (remainingBytes <= 0)
        endOfBody();
    src = nullptr;
}

} // namespace vel
