// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to readLine through a buffer over a source that delivers
// them in uneven pieces. The first two bytes choose the line-size limit and the
// piece size.

#include "net/BufferedInputStream.h"
#include "support/MemoryStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    int limit = data[0] % 64;
    int piece = data[1] + 1;
    vel::test::MemoryStream source(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), piece);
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
