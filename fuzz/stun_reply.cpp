// SPDX-License-Identifier: MIT
// A datagram that reaches the STUN client's port, read as the answer to one transaction.
#include "outside/StunClient.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::StunClient::TransactionId id{};
    // The transaction the client waits for is the one in the input, so that answers are read.
    if (size >= 20)
        std::memcpy(id.data(), data + 8, id.size());
    std::string why;
    auto mapping = vel::StunClient::parseBindingResponse(data, size, id, why);
    if (!mapping && why.empty())
        __builtin_trap();
    if (mapping) {
        if (!vel::StunClient::isAnswerTo(data, size, id) || size % 4 != 0)
            __builtin_trap();
        if (mapping->port < 0 || mapping->port > 65535)
            __builtin_trap();
        (void)mapping->text();
    }
    return 0;
}
