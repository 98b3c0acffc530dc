// Feeds arbitrary bytes to readLine through a buffer over a source that delivers
// them in uneven pieces. The first two bytes choose the line-size limit and the
// piece size.

#include "net/BufferedInputStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class MemoryStream : public vel::InputStream {
public:
    MemoryStream(const std::uint8_t* data, std::size_t size, int piece)
        : m_data(data), m_size(size), m_piece(piece) {}

    using InputStream::read;
    using InputStream::readByte;
    int read(char* buf, int size, int) override {
        if (m_pos >= m_size)
            return -1;
        std::size_t n =
            std::min({static_cast<std::size_t>(size), static_cast<std::size_t>(m_piece), m_size - m_pos});
        std::memcpy(buf, m_data + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }
    int readByte(int) override { return m_pos < m_size ? m_data[m_pos++] : -1; }
    std::int64_t available() override { return static_cast<std::int64_t>(m_size - m_pos); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    int m_piece;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    int limit = data[0] % 64;
    int piece = data[1] + 1;
    MemoryStream source(data + 2, size - 2, piece);
    vel::BufferedInputStream stream(&source);
    stream.setLineSizeLimit(limit);
    while (stream.available() > 0) {
        try {
            vel::String line = stream.readLine();
            if (line.indexOf('\n') >= 0 || (limit > 0 && line.length() > limit))
                __builtin_trap();
        } catch (const vel::InputStream::LineSizeLimitExceeded&) {
        }
    }
    return 0;
}
