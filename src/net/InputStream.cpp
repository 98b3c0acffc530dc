// SPDX-License-Identifier: MIT
#include "net/InputStream.h"

#include "net/Socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vel {

String InputStream::readLine() {
    String line;
    readLine(line);
    return line;
}

void InputStream::readLine(String& line) {
    // Set before the first wait: bytes at hand need no clock.
    std::int64_t deadline = -1;
    for (;;) {
        // Bytes at hand are scanned as a block for the line end.
        int count = 0;
        const char* at = peek(count);
        if (count > 0) {
            const void* end = std::memchr(at, '\n', static_cast<size_t>(count));
            int length = end ? static_cast<int>(static_cast<const char*>(end) - at) : count;
            int room = m_lineSizeLimit - m_line.length();
            if (m_lineSizeLimit > 0 && length > std::max(room, 0)) {
                // The byte beyond the limit is taken, as a byte-wise read would have.
                m_line.append(at, std::max(room, 0));
                consume(std::max(room, 0) + 1);
                throw LineSizeLimitExceeded();
            }
            m_line.append(at, length);
            consume(end ? length + 1 : length);
            if (end)
                break;
            continue;
        }
        int c;
        // The clock matters only before a wait, not for bytes already at hand.
        if (m_timeout < 0 || buffered() > 0) {
            c = readByte(m_timeout);
        } else {
            std::int64_t now = currentTimeMillis();
            if (deadline < 0)
                deadline = now + m_timeout;
            std::int64_t left = deadline - now;
            if (left < 0)
                throw TimeoutException();
            c = readByte(static_cast<int>(left));
        }
        if (c == -1 || c == '\n')
            break;
        if (m_lineSizeLimit > 0 && m_line.length() >= m_lineSizeLimit)
            throw LineSizeLimitExceeded();
        m_line.append(static_cast<char>(c));
    }
    std::swap(line, m_line);
    m_line.clear();
    if (line.length() > 0 && line[line.length() - 1] == '\r')
        line.setLength(line.length() - 1);
}

} // namespace vel
