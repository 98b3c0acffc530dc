// SPDX-License-Identifier: MIT
// One SSDP NOTIFY datagram, as the keeper's listener and the search read it (at most 4096 bytes).
#include "upnp/DeviceSearch.h"
#include "upnp/SsdpNotify.h"

#include <vector>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > vel::SsdpNotify::maxLength)
        return 0;
    vel::SsdpNotify notify;
    if (vel::SsdpNotify::read(reinterpret_cast<const char*>(data), static_cast<int>(size), notify)) {
        // What the keeper relies on after a successful read.
        if (notify.udn.size() <= 5 || notify.usn.compare(0, notify.udn.size(), notify.udn) != 0)
            __builtin_trap();
        if (notify.kind != vel::SsdpNotify::byebye && notify.location.rfind("http://", 0) != 0)
            __builtin_trap();
    }
    // The search: only an alive of a wanted type, with its location, is taken.
    static const std::vector<vel::String> types = {
        vel::String("urn:schemas-upnp-org:device:InternetGatewayDevice:1"), vel::String("upnp:rootdevice")};
    vel::String location, nt;
    if (vel::DeviceSearch::readAlive(reinterpret_cast<const char*>(data), static_cast<int>(size), types,
                                     location, nt)) {
        if (location.isEmpty() || (nt != types[0] && nt != types[1]))
            __builtin_trap();
    }
    return 0;
}
