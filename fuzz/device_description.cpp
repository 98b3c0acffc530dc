// SPDX-License-Identifier: MIT
// Device description reading: arbitrary bytes as a fetched description, then the search for
// WAN connection services in the resulting tree.
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20)
        return 0;
    vel::String text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    auto* device = new vel::UPnPDevice;
    device->location = "http://192.0.2.1:49152/rootDesc.xml";
    device->readDescription(text.c_str());
    // Both readings of the services: the IGD:2 option changes which ones a damaged text gives.
    vel::SearchOptions options;
    options.igd2 = (size & 1) != 0;
    vel::UPnPRouter router(device, options);
    router.findConnectionServices();
    (void)vel::UPnPRouter::noteText(router.descriptionNote());
    // A TR-064 connection service taken is always said.
    bool dslforum = false;
    for (vel::UPnPService* s : router.connectionServices())
        dslforum = dslforum || s->serviceType.startsWith("urn:dslforum-org:");
    if (dslforum != router.departures().has(vel::Departures::dslforumConnection))
        __builtin_trap();
    return 0;
}
