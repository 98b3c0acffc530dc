// SPDX-License-Identifier: MIT
#include "keep/RouterChoice.h"

#include "base/StdString.h"
#include "base/String.h"
#include "http/HttpRequest.h"
#include "net/IpAddress.h"
#include "keep/SavedMappings.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <arpa/inet.h>

#include <cctype>

namespace vel {

namespace {

// At most 9 digits keeps std::stoul in chooseRouter far from overflow; a sign, a space or an empty
// text is not a number and falls through to matching by name.
bool isWholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// One match is chosen, none is noMatch, and two or more is ambiguous with their count, so the
// caller can ask for a number instead.
RouterChoice only(std::vector<std::size_t> matches) {
    RouterChoice choice;
    if (matches.empty()) {
        choice.result = RouterChoice::noMatch;
    } else if (matches.size() > 1) {
        choice.result = RouterChoice::ambiguous;
        choice.matches = matches.size();
    } else {
        choice.result = RouterChoice::chosen;
        choice.index = matches.front();
    }
    return choice;
}

// One rule for a router found now and a router of the saved set.
bool names(const char* friendlyName, const std::string& udn, const std::string& location, const std::string& which) {
    return equalsIgnoreCase(friendlyName, which.c_str()) || which == udn || hostOfUrl(location) == which;
}

} // namespace

bool namesSavedRouter(const SavedRouter& router, const std::string& which) {
    return names(router.friendlyName.c_str(), router.udn, router.location, which);
}

std::string hostOfUrl(const std::string& url) {
    // The library's one reader of a URL: an IPv6 host comes without its brackets and port.
    HttpRequest request;
    request.setUrl(url.c_str());
    return str(request.host());
}

RouterChoice chooseRouter(const std::vector<UPnPRouter*>& routers, const std::string& which) {
    RouterChoice choice;
    // An empty list keeps the default result noRouters, whatever `which` says.
    if (routers.empty())
        return choice;
    if (which.empty()) {
        choice.result = RouterChoice::chosen;
        return choice;
    }
    // A number only ever selects by position and is never tried as a name: with three routers "2"
    // gives index 1, and "0" or "4" gives noSuchNumber.
    if (isWholeNumber(which)) {
        auto n = std::stoul(which);
        if (n < 1 || n > routers.size()) {
            choice.result = RouterChoice::noSuchNumber;
            return choice;
        }
        choice.result = RouterChoice::chosen;
        choice.index = n - 1;
        return choice;
    }
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < routers.size(); ++i) {
        UPnPRouter& r = *routers[i];
        const UPnPDevice& device = *r.device();
        if (names(r.friendlyName().c_str(), device.UDN.c_str(), device.location.c_str(), which))
            matches.push_back(i);
    }
    // External addresses are asked for only when no name, UDN or location host matched, and only
    // for IPv4 text; a router is counted once even when the address appears twice in its
    // comma-separated list.
    if (matches.empty() && isIPv4(which)) {
        for (std::size_t i = 0; i < routers.size(); ++i) {
            Array<String> addresses;
            routers[i]->getExternalIPAddress().split(',', addresses, true);
            for (const String& a : addresses)
                if (a == which.c_str()) {
                    matches.push_back(i);
                    break;
                }
        }
    }
    return only(std::move(matches));
}

} // namespace vel
