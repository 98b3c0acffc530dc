// SPDX-License-Identifier: MIT
// One SSDP NOTIFY datagram, as the keeper's listener reads it (at most 4096 bytes).
#include "upnp/SsdpNotify.h"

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
    return 0;
}
