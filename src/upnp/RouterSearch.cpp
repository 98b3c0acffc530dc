// SPDX-License-Identifier: MIT
// The search for routers: DeviceSearch for InternetGatewayDevice:1 (and :2), one router per
// device. Declared in UPnPRouter.h.
#include "upnp/DeviceSearch.h"
#include "upnp/GatewayTypes.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <utility>
#include <vector>

namespace vel {

using namespace gatewayTypes;

int findRouters(Array<UPnPRouter*>& routers, int seconds) {
    return findRouters(routers, seconds, SearchOptions());
}

namespace {

// Of the routers whose devices share a UDN, keeps the first one of version 2 (or the first one
// when none is), in the place of the first of them; the others are freed.
void keepOnePerUDN(std::vector<DeviceSearch::Found>& found) {
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].router)
            continue;
        const UPnPDevice* first = found[i].router->device();
        if (!first || first->UDN.isEmpty())
            continue;
        for (std::size_t j = i + 1; j < found.size(); ++j) {
            const UPnPDevice* later = found[j].router ? found[j].router->device() : nullptr;
            if (!later || later->UDN != first->UDN)
                continue;
            if (later->deviceType == gateway2Type && first->deviceType != gateway2Type) {
                found[i].router = std::move(found[j].router);
                first = later;
            }
            found[j].router.reset();
        }
    }
}

} // namespace

int findRouters(Array<UPnPRouter*>& routers, int seconds, const SearchOptions& options) {
    routers.clear();
    const char* const targets[] = {gatewayType, gateway2Type};
    DeviceSearch search;
    for (int i = 0; i < (options.igd2 ? 2 : 1); ++i) {
        trace("Looking for: %s", targets[i]);
        search.targets.emplace_back(targets[i]);
    }
    search.seconds = seconds;
    search.makeRouters = true;
    search.routerOptions = options;
    std::vector<DeviceSearch::Found> found = search.run();
    if (options.igd2)
        keepOnePerUDN(found);
    for (DeviceSearch::Found& f : found) {
        if (!f.router)
            continue;
        try {
            UPnPRouter** slot = routers.append(); // may raise; the router is still ours then
            *slot = f.router.release();
        } catch (Exception&) {
            // That router is left out; the others are still returned.
        }
    }
    int n = routers.count();
    trace("UPnP routers found: %d", n);
    return n;
}

} // namespace vel
