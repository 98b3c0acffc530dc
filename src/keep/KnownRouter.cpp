// SPDX-License-Identifier: MIT
#include "keep/KnownRouter.h"

#include "base/Exceptions.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <cstring>

namespace vel {

namespace {

// Every text of this file that people read, in one place.
const char* const texts[] = {
    "no description location is known",             // 0
    "cannot read the description at %s: %s",        // 1
    "no device description at %s",                  // 2
    "the device at %s is another one now (UDN %s)", // 3
};
enum { textNoLocation, textUnreachable, textNoDescription, textOtherDevice };

// The result is cut off at 1023 characters; `b` is passed even to texts with a single %s, where it
// is not used.
std::string format(int text, const std::string& a, const std::string& b = "") {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, texts[text], a.c_str(), b.c_str());
    return buffer;
}

// Spaces, tabs, CR and LF are removed at both ends; text made only of these gives an empty string,
// e.g. " \n" gives "".
std::string trimmed(const char* text) {
    std::string s = text;
    auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

std::string routerUdn(const UPnPRouter& router) {
    return trimmed(router.device()->UDN.c_str());
}

FoundRouter openKnownRouter(const SavedRouter& known, const SearchOptions& options, int seconds) {
    FoundRouter found;
    if (known.location.rfind("http://", 0) != 0) {
        found.why = texts[textNoLocation];
        return found;
    }
    auto device = std::make_unique<UPnPDevice>();
    try {
        // A socket failure reports its system error text; any other Exception means the
        // description could not be used.
        device->load(known.location.c_str(), seconds);
    } catch (SocketException& e) {
        found.why = format(textUnreachable, known.location, std::strerror(e.code()));
        return found;
    } catch (Exception&) {
        found.why = format(textNoDescription, known.location);
        return found;
    }
    std::string udn = trimmed(device->UDN.c_str());
    // An empty saved UDN accepts any device that answers; otherwise the trimmed UDN must match
    // exactly.
    if (!known.udn.empty() && udn != known.udn) {
        found.why = format(textOtherDevice, known.location, udn);
        return found;
    }
    auto router = std::make_unique<UPnPRouter>(device.release(), options);
    router->init();
    found.router = std::move(router);
    return found;
}

FoundRouter searchKnownRouter(const std::string& udn, int searchSeconds, const SearchOptions& options) {
    FoundRouter found;
    found.searched = true;
    // findRouters hands over raw pointers: each one is owned here in turn, so every router not
    // taken is deleted at the end of its iteration, and only the first with the UDN is kept.
    Array<UPnPRouter*> routers;
    findRouters(routers, searchSeconds, options);
    for (UPnPRouter*& r : routers) {
        std::unique_ptr<UPnPRouter> owned(r);
        r = nullptr;
        if (!found.router && routerUdn(*owned) == udn)
            found.router = std::move(owned);
    }
    return found;
}

FoundRouter findKnownRouter(const SavedRouter& known, int searchSeconds, const SearchOptions& options) {
    // A search follows only when the location failed and a UDN is known to compare; the failed
    // open's why stays in the result even when the search finds the router.
    FoundRouter found = openKnownRouter(known, options);
    if (found.router || known.udn.empty())
        return found;
    FoundRouter searched = searchKnownRouter(known.udn, searchSeconds, options);
    found.searched = true;
    found.router = std::move(searched.router);
    return found;
}

} // namespace vel
