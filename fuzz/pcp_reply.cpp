// SPDX-License-Identifier: MIT
// One datagram from a gateway's PCP port or announce port, as the port control client reads it.
#include "pcp/PcpWire.h"
#include "pcp/PortControl.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::pcp::Response response;
    std::string why;
    bool ok = vel::pcp::parseResponse(data, size, response, why);
    // What the client relies on: a refusal says why, a read answer is within the limits and
    // has its MAP data whenever it claims success for a MAP.
    if (!ok && why.empty())
        __builtin_trap();
    if (ok) {
        if (size < 8 || size > vel::pcp::maxPacket)
            __builtin_trap();
        if (response.version != vel::pcp::natPmpVersion && size % 4 != 0)
            __builtin_trap();
        if (response.opcode == vel::pcp::Opcode::map && response.result == vel::pcp::success &&
            !response.mapData)
            __builtin_trap();
        if (response.version != vel::pcp::pcpVersion && response.result != vel::pcp::unsuppVersion)
            __builtin_trap();
        if (response.opcodeZero && response.version != vel::pcp::natPmpVersion)
            __builtin_trap();
    }
    auto epoch = vel::parseAnnounce(data, size);
    if (epoch && (!ok || response.opcode != vel::pcp::Opcode::announce || response.epoch != *epoch))
        __builtin_trap();
    // The listener's reader: a PCP ANNOUNCE exactly as above, or a NAT-PMP external address answer
    // (opcode 128, or 0 from a server that makes the mistake of RFC 6886 before its erratum).
    auto announced = vel::parseAnnouncement(data, size);
    if (epoch &&
        (!announced || announced->protocol != vel::PortControlProtocol::pcp || announced->epoch != *epoch))
        __builtin_trap();
    if (announced && announced->protocol == vel::PortControlProtocol::natPmp &&
        (size < 12 || data[0] != 0 || (data[1] != 0x80 && data[1] != 0) || data[2] != 0 || data[3] != 0 ||
         !announced->externalAddress))
        __builtin_trap();
    return 0;
}
