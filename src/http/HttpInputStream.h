// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "net/InputStream.h"

namespace vel {

class TcpSocket;

// Delivers the body of one HTTP response and nothing beyond it: either
// `remaining` bytes, or (remaining -1) everything until the connection closes.
class HttpInputStream : public InputStream {
public:
    HttpInputStream();
    ~HttpInputStream() override;

    using InputStream::read;
    using InputStream::readByte;
    int read(char* buf, int size, int timeoutMs) override;
    int readByte(int timeoutMs) override;
    std::int64_t available() override;
    void close() override;

    void setSource(InputStream* source) { src = source; }
    InputStream* source() const { return src; }
    void setRemaining(int count) { remainingBytes = count; }
    int remaining() const { return remainingBytes; }
    void setConnection(bool keepAlive, TcpSocket* connection);
    bool keepAlive() const { return keep; }
    TcpSocket* connection() const { return conn; }

private:
    void endOfBody();
    // The source's answer, or -1 at the end of the body; maps the source's
    // socket failures onto this stream's contract.
    template <typename Read> int fromSource(Read readSource);
    void delivered(int n);

    InputStream* src;
    int remainingBytes;
    bool keep;
    TcpSocket* conn;
};

} // namespace vel
