// SPDX-License-Identifier: MIT
// A request as it reaches the probe server from anyone: bytes in pieces, then the judgement.
#include "outside/ProbeRequestReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first byte picks the piece size, the second the judge's settings.
    int piece = 1 + data[0] % 64;
    bool proxy = data[1] & 1;
    const char* secret = (data[1] & 2) ? "secret" : "";
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    int length = static_cast<int>(size - 2);
    vel::ProbeRequestReader reader;
    for (int at = 0; at < length; at += piece)
        reader.feed(bytes + at, length - at < piece ? length - at : piece);
    if (reader.size() >
        vel::ProbeRequestReader::maxHeadBytes + static_cast<int>(vel::ProbeRequest::maxBodyBytes) + 64)
        __builtin_trap();
    int status = reader.judge(secret, vel::ProbeRequest::maxPorts, proxy);
    // What the server relies on: a request it runs is within the limits and names its source
    // only through a named proxy; a refusal says why.
    if (status == 200) {
        const auto& r = *reader.request();
        if (r.ports.size() > static_cast<std::size_t>(vel::ProbeRequest::maxPorts))
            __builtin_trap();
        if (r.token.size() < vel::ProbeRequest::minTokenLength ||
            r.token.size() > vel::ProbeRequest::maxTokenLength)
            __builtin_trap();
        for (const auto& p : r.ports)
            if (p.port < 1 || p.port > 65535)
                __builtin_trap();
        if (proxy != reader.forwardedFor().has_value())
            __builtin_trap();
        if (r.token.size() > static_cast<std::size_t>(reader.size()))
            __builtin_trap();
    } else if (reader.why().empty()) {
        __builtin_trap();
    }
    return 0;
}
