// SPDX-License-Identifier: MIT
// The search for routers: DeviceSearch for InternetGatewayDevice:1 (and :2), one router per
// device. Declared in UPnPRouter.h.
#include "upnp/DeviceSearch.h"
#include "upnp/GatewayTypes.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <algorithm>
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

// Whether a device heard of only through upnp:rootdevice or a NOTIFY is a gateway at all.
bool isGateway(const UPnPDevice& device, const SearchOptions& options) {
    return device.deviceType == gatewayType || device.deviceType == dslforumGatewayType ||
           (options.igd2 && device.deviceType == gateway2Type);
}

// Tells the router how it was heard, and the departure that shows; false when it is no gateway.
bool takeHeard(DeviceSearch::Found& f, const SearchOptions& options) {
    using Found = DeviceSearch::Found;
    UPnPRouter& router = *f.router;
    UPnPRouter::Heard heard;
    heard.searchTarget = f.heardAs;
    heard.reply = (f.heardBy & Found::byReply) != 0;
    heard.rootDevice = (f.heardBy & Found::byFallback) != 0;
    heard.notify = (f.heardBy & Found::byNotify) != 0;
    router.setHeard(heard);
    if (heard.reply)
        return true;
    if (!router.device() || !isGateway(*router.device(), options))
        return false;
    if (heard.rootDevice)
        router.departures().note(Departures::rootDeviceOnly);
    else if (heard.notify)
        router.departures().note(Departures::notifyOnly);
    return true;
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
    // Within the same time: a gateway type answers within the MX second, so the fallback runs
    // only where none did.
    search.fallbackTargets.emplace_back(rootDeviceTarget);
    search.fallbackAfterMs = std::min(1000, seconds * 500);
    search.hearNotify = true;
    search.seconds = seconds;
    search.makeRouters = true;
    search.routerOptions = options;
    std::vector<DeviceSearch::Found> found = search.run();
    if (options.igd2)
        keepOnePerUDN(found);
    for (DeviceSearch::Found& f : found) {
        if (!f.router || !takeHeard(f, options))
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
