// SPDX-License-Identifier: MIT
// IPv6 firewall replies: arbitrary bytes as the body of a 200 reply to each pinhole action, and
// as a numeric out-argument's text.
#include "soap/SoapClient.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPFirewall.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20)
        return 0;
    vel::String text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // The bytes as a number's text, against a limit taken from them too.
    std::uint32_t max = 0;
    std::memcpy(&max, data, size < sizeof max ? size : sizeof max);
    (void)vel::UPnPFirewall::readNumber(text.c_str(), max);
    (void)vel::UPnPFirewall::readNumber(text.c_str(), 65535);

    vel::XmlNode root;
    root.parse(text.c_str());
    struct Reading {
        const char* action;
        const char* number;
        std::uint32_t max;
        const char* flags[2];
    };
    static const Reading readings[] = {
        {"AddPinhole", "UniqueID", 0x7fffffff, {}},
        {"GetPinholePackets", "PinholePackets", 0xffffffff, {}},
        {"GetOutboundPinholeTimeout", "OutboundPinholeTimeout", 0x7fffffff, {}},
        {"CheckPinholeWorking", nullptr, 0, {"IsWorking", nullptr}},
        {"GetFirewallStatus", nullptr, 0, {"FirewallEnabled", "InboundPinholeAllowed"}},
    };
    for (const Reading& r : readings) {
        vel::String responseName;
        vel::XmlNode result, out;
        if (!vel::SoapClient::readResponse(r.action, root, responseName, result, out))
            continue;
        if (r.number)
            (void)vel::UPnPFirewall::readNumber(out, r.number, r.max);
        for (const char* flag : r.flags)
            if (flag)
                (void)vel::UPnPFirewall::readFlag(out, flag);
    }
    return 0;
}
