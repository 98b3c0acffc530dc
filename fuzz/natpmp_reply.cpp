// SPDX-License-Identifier: MIT
// One datagram from a gateway's NAT-PMP port, as the port control client reads it.
#include "pcp/PcpWire.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::pcp::NatPmpResponse response;
    std::string why;
    bool ok = vel::pcp::parseNatPmpResponse(data, size, response, why);
    if (!ok && why.empty())
        __builtin_trap();
    if (ok) {
        if (size < 8 || size > vel::pcp::maxPacket || response.opcode > 2)
            __builtin_trap();
        // A success is only read in full.
        if (response.result == 0 && size < (response.opcode == 0 ? 12u : 16u))
            __builtin_trap();
        // Opcode 0 answers only the external address question, and only whole.
        if (response.opcodeZero && (response.opcode != 0 || size < 12))
            __builtin_trap();
    }
    return 0;
}
