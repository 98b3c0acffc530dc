// SPDX-License-Identifier: MIT
// A tunnel server's reply as the relay reads it: the response head with the
// HTTP client's line limit, the body by its length (or to the end), then the
// session id line and the bytes for the local client. In memory, no sockets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/HttpInputStream.h"
#include "http/HttpResponse.h"
#include "net/BufferedInputStream.h"
#include "proxy/TcpHttpProxyRelay.h"
#include "support/MemoryStream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1 << 16)
        return 0;
    // The first byte sets how many bytes each read of the connection brings.
    vel::test::MemoryStream source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                   1 + data[0] % 97);
    vel::BufferedInputStream buffered(&source);
    buffered.setLineSizeLimit(1000);
    vel::HttpResponse response;
    vel::Array<char> body;
    try {
        response.readHead(buffered);
        vel::HttpInputStream in;
        in.setSource(&buffered);
        in.setRemaining(response.hasContentLength() ? response.contentLength() : -1);
        char block[4096];
        for (int n; (n = in.read(block, sizeof block, 0)) >= 0;)
            body.appendBytes(block, n);
    } catch (vel::Exception&) {
        return 0;
    }
    if (response.status() != 200)
        return 0;
    vel::String sessionId("previous");
    int payload = vel::TcpHttpProxyRelay::readAnswer(body, sessionId);
    if (payload < 0 || payload > body.count() || sessionId.length() > body.count() + 8)
        abort();
    return 0;
}
