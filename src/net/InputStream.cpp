#include "net/InputStream.h"

#include "net/Socket.h"

#include <algorithm>
#include <cstring>

namespace vel {

String InputStream::readLine() {
    std::int64_t deadline = m_timeout < 0 ? 0 : currentTimeMillis() + m_timeout;
    bool first = true;
    for (;;) {
        // Bytes at hand are scanned as a block for the line end.
        int count = 0;
        const char* at = peek(count);
        if (count > 0) {
            first = false;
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
        if (first || m_timeout < 0 || buffered() > 0) {
            c = readByte(m_timeout);
        } else {
            std::int64_t left = deadline - currentTimeMillis();
            if (left < 0)
                throw TimeoutException();
            c = readByte(static_cast<int>(left));
        }
        first = false;
        if (c == -1 || c == '\n')
            break;
        if (m_lineSizeLimit > 0 && m_line.length() >= m_lineSizeLimit)
            throw LineSizeLimitExceeded();
        m_line.append(static_cast<char>(c));
    }
    String line(m_line);
    m_line.clear();
    if (line.length() > 0 && line[line.length() - 1] == '\r')
        line.setLength(line.length() - 1);
    return line;
}

} // namespace vel
