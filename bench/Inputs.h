// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vel::bench {

// The inputs that both sides parse.
class Inputs {
public:
    // A file of bench/fixtures, whole.
    static std::string fixture(const char* name);
    // The description miniupnpd served in the gateway lab.
    static const std::string& realDescription();
    // An Internet gateway description of at least `minBytes`: the usual WAN device tree
    // followed by as many embedded devices with services as it takes.
    static std::string largeDescription(std::size_t minBytes);
    // The body of a GetGenericPortMappingEntry reply that miniupnpd sent in the lab.
    static const std::string& realSoapReply();
};

} // namespace vel::bench
