// SPDX-License-Identifier: MIT
#pragma once

#include "upnp/UPnPRouter.h"

#include <utility>

namespace vel {

// A mapping's protocol as the actions name it.
inline const char* protocolText(int protocol) {
    return protocol != 0 ? "UDP" : "TCP";
}

// Appends with geometric growth: the caller's list may have no growth increment. For the
// listings of UPnPRouter, in its files.
inline void appendGrowing(Array<UPnPRouter::PortMapInfo>& list, UPnPRouter::PortMapInfo info) {
    if (list.count() == list.capacity())
        list.reserve(list.capacity() < 8 ? 16 : list.capacity() * 2);
    *list.append() = std::move(info);
}

} // namespace vel
