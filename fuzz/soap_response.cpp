// SPDX-License-Identifier: MIT
// SOAP response reading: arbitrary bytes as the body of a 200 reply to an action.
#include "soap/SoapClient.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPRouter.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20)
        return 0;
    vel::String text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    vel::XmlNode root;
    root.parse(text.c_str());
    vel::String responseName;
    vel::XmlNode result, out;
    if (vel::SoapClient::readResponse("GetGenericPortMappingEntry", root, responseName, result, out)) {
        vel::UPnPRouter::PortMapInfo info;
        vel::UPnPRouter::readPortMapInfo(info, out);
    }
    return 0;
}
