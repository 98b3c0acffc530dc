// SPDX-License-Identifier: MIT
#pragma once

// An input stream over fixed bytes, for tests and fuzz targets: each read hands
// out at most `piece` bytes, the end of the bytes is the end of the stream, and
// the stream records how it was asked.

#include "net/InputStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace vel::test {

class MemoryStream : public InputStream {
public:
    explicit MemoryStream(std::string bytes = {}, int piece = 1 << 30)
        : text(std::move(bytes)), piece(piece) {}

    using InputStream::read;
    using InputStream::readByte;
    int read(char* buf, int size, int timeoutMs) override {
        ++reads;
        lastSize = size;
        lastTimeout = timeoutMs;
        if (fail)
            fail();
        if (pos >= text.size())
            return -1;
        std::size_t n = std::min({static_cast<std::size_t>(std::max(size, 0)),
                                  static_cast<std::size_t>(std::max(piece, 1)), text.size() - pos});
        std::memcpy(buf, text.data() + pos, n);
        pos += n;
        return static_cast<int>(n);
    }
    int readByte(int timeoutMs) override {
        char c;
        return read(&c, 1, timeoutMs) < 0 ? -1 : static_cast<unsigned char>(c);
    }
    std::int64_t available() override {
        if (fail)
            fail();
        return static_cast<std::int64_t>(text.size() - pos);
    }
    std::string rest() const { return text.substr(pos); }

    std::string text;
    std::size_t pos = 0;
    int piece;
    int reads = 0;
    int lastSize = 0;
    int lastTimeout = 0;
    std::function<void()> fail; // raises instead of reading when set
};

} // namespace vel::test
