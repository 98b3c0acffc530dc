// SPDX-License-Identifier: MIT
#pragma once

#include "base/Exceptions.h"
#include "base/String.h"

#include <cstdint>

namespace vel {

// A byte stream with per-call timeouts in milliseconds (negative: no limit).
// read() returns 1 or more bytes, or -1 at the end of the stream; readByte()
// returns 0 to 255, or -1 at the end.
class InputStream {
public:
    class LineSizeLimitExceeded : public IOException {};

    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream() = default;

    virtual int read(char* buf, int size, int timeoutMs) = 0;
    virtual int read(char* buf, int size) { return read(buf, size, m_timeout); }
    virtual int readByte(int timeoutMs) = 0;
    virtual int readByte() { return readByte(m_timeout); }
    virtual std::int64_t available() = 0;
    // Bytes that the next reads hand out without waiting and without a system call.
    virtual int buffered() const { return 0; }
    // The bytes at hand as one block, for scanning without a call per byte: `count`
    // of them may be taken with consume(). Null when the stream keeps no such block.
    virtual const char* peek(int& count) {
        count = 0;
        return nullptr;
    }
    virtual void consume(int count) { (void)count; }
    // Detaches from the source; never closes a socket.
    virtual void close() {}

    // Reads up to a line feed, dropping it and one carriage return before it. The waits
    // for one line share one deadline of timeout(), counted from the first wait. On
    // TimeoutException the partial line is kept and the next call continues it. At the
    // end of the stream the characters so far are returned (possibly none).
    virtual String readLine();
    // The same into `line`, whose buffer the stream keeps for the next line: a reader of
    // many lines allocates none per line.
    void readLine(String& line);
    // 0 or less: no limit. A line of exactly the limit is accepted.
    virtual void setLineSizeLimit(int limit) { m_lineSizeLimit = limit; }
    virtual int getLineSizeLimit() const { return m_lineSizeLimit; }

    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }

private:
    int m_timeout = -1;
    int m_lineSizeLimit = 0;
    String m_line;
};

} // namespace vel
