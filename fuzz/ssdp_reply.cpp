// SPDX-License-Identifier: MIT
// One SSDP reply datagram, as the search reads it (at most 4096 bytes arrive).
#include "upnp/UPnPDevice.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    vel::String location;
    vel::UPnPDevice::readSearchReply(bytes, static_cast<int>(size),
                                     "urn:schemas-upnp-org:device:InternetGatewayDevice:1", location);
    vel::UPnPDevice::readSearchReply(bytes, static_cast<int>(size), nullptr, location);
    // The fallback search's target.
    vel::UPnPDevice::readSearchReply(bytes, static_cast<int>(size), "upnp:rootdevice", location);
    return 0;
}
