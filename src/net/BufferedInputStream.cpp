// SPDX-License-Identifier: MIT
#include "net/BufferedInputStream.h"

#include <algorithm>
#include <cstring>

namespace vel {

// The buffer is taken from the block cache at construction and handed back to it by ReleaseBlock
// when the stream is destroyed. The stream starts with no source and nothing buffered.
BufferedInputStream::BufferedInputStream() : m_buffer(static_cast<char*>(blocks::allocate(bufferSize))) {}

BufferedInputStream::BufferedInputStream(InputStream* source) : BufferedInputStream() {
    m_source = source;
}

void BufferedInputStream::setSource(InputStream* source) {
    m_source = source;
    m_position = m_fill = 0;
}

int BufferedInputStream::refill(int timeoutMs) {
    // The buffer is emptied before the read, so a failed or empty read leaves nothing stale to
    // hand out, and the next call tries the source again.
    m_position = m_fill = 0;
    if (!m_source)
        return -1;
    int n = m_source->read(m_buffer.get(), bufferSize, timeoutMs);
    if (n <= 0)
        return -1;
    // A misbehaving source must not make us read past the buffer.
    m_fill = std::min(n, bufferSize);
    return m_fill;
}

int BufferedInputStream::readByte(int timeoutMs) {
    if (m_position >= m_fill && refill(timeoutMs) == -1)
        return -1;
    return static_cast<unsigned char>(m_buffer.get()[m_position++]);
}

int BufferedInputStream::read(char* buf, int size, int timeoutMs) {
    if (size <= 0)
        return 0;
    if (m_position >= m_fill && refill(timeoutMs) == -1)
        return -1;
    // Never more than is buffered: with 10 bytes left and size 100, 10 come back, and the source
    // is not read again until they are used up.
    int n = std::min(size, m_fill - m_position);
    std::memcpy(buf, m_buffer.get() + m_position, static_cast<size_t>(n));
    m_position += n;
    return n;
}

std::int64_t BufferedInputStream::available() {
    std::int64_t buffered = m_fill - m_position;
    return m_source ? buffered + m_source->available() : buffered;
}

void BufferedInputStream::close() {
    m_source = nullptr;
    m_position = m_fill = 0;
}

} // namespace vel
