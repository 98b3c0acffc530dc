// SPDX-License-Identifier: MIT
#pragma once

#include "base/BlockCache.h"
#include "net/InputStream.h"

#include <memory>

namespace vel {

// A 10000-byte buffer in front of another stream, which it does not own and must
// not outlive while attached. read() returns what is buffered without waiting
// for more.
class BufferedInputStream : public InputStream {
public:
    static constexpr int bufferSize = 10000;

    BufferedInputStream();
    explicit BufferedInputStream(InputStream* source);
    ~BufferedInputStream() override { BufferedInputStream::close(); }

    // Attaches a source and drops anything buffered.
    void setSource(InputStream* source);
    InputStream* source() const { return m_source; }

    using InputStream::read;
    using InputStream::readByte;
    int read(char* buf, int size, int timeoutMs) override;
    int readByte(int timeoutMs) override;
    std::int64_t available() override;
    int buffered() const override { return m_fill - m_position; }
    const char* peek(int& count) override {
        count = m_fill - m_position;
        return m_buffer.get() + m_position;
    }
    void consume(int count) override { m_position += count; }
    void close() override;

private:
    int refill(int timeoutMs);

    // A stream per exchange: its buffer comes from the thread's block cache.
    struct ReleaseBlock {
        void operator()(char* block) const { blocks::release(block, bufferSize); }
    };

    InputStream* m_source = nullptr;
    std::unique_ptr<char, ReleaseBlock> m_buffer;
    int m_position = 0;
    int m_fill = 0;
};

} // namespace vel
