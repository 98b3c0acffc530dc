#include "net/InputStream.h"

#include "net/Socket.h"

namespace vel {

String InputStream::readLine() {
    std::int64_t deadline = m_timeout < 0 ? 0 : currentTimeMillis() + m_timeout;
    int c = readByte(m_timeout);
    while (c != -1 && c != '\n') {
        if (m_lineSizeLimit > 0 && m_line.length() >= m_lineSizeLimit)
            throw LineSizeLimitExceeded();
        m_line.append(static_cast<char>(c));
        // The clock matters only before a wait, not for bytes already at hand.
        if (m_timeout < 0 || buffered() > 0) {
            c = readByte(m_timeout);
        } else {
            std::int64_t left = deadline - currentTimeMillis();
            if (left < 0)
                throw TimeoutException();
            c = readByte(static_cast<int>(left));
        }
    }
    String line(m_line);
    m_line.clear();
    if (line.length() > 0 && line[line.length() - 1] == '\r')
        line.setLength(line.length() - 1);
    return line;
}

} // namespace vel
