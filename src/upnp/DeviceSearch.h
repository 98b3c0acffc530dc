// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"
#include "upnp/SearchOptions.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vel {

class UPnPDevice;
class UPnPRouter;

// One SSDP search with its description loads. Locations are loaded side by side while the search
// still listens, each within a time limit of its own, with a fair share of the loading slots for
// every replying address; so no device on the network can stall the search or crowd out another.
// The whole run returns within seconds + boundAfterListening(), whatever the network does.
class DeviceSearch {
public:
    // Time limit of one description fetch; SOAP actions keep the HTTP client's longer default.
    static constexpr int descriptionSeconds = 4;
    // Descriptions loading side by side, in all and from the replies of one address.
    static constexpr int maxLoads = 16;
    static constexpr int maxLoadsPerSender = 8;
    // Distinct locations remembered from one replying address and in all (count and text bytes);
    // a location beyond them is ignored, and may be taken when it comes again after loads ended.
    static constexpr int maxLocationsPerSender = 256;
    static constexpr int maxSenders = 256;
    static constexpr int maxRememberedBytes = 4 << 20;
    // Time after the listening ends until run() returns at the latest (in milliseconds): the
    // description limit, the router's address probe and some slack.
    static constexpr int boundAfterListeningMs = descriptionSeconds * 1000 + 1500;

    struct Found {
        String location;
        // How the search heard of it: a reply to `targets`, a reply to `fallbackTargets`, a
        // NOTIFY; any number of these, and heardAs the ST or NT that came first.
        enum HeardBy { byReply = 1, byFallback = 2, byNotify = 4 };
        int heardBy = 0;
        String heardAs;
        std::unique_ptr<UPnPDevice> device; // null when `router` holds it
        std::unique_ptr<UPnPRouter> router; // only with makeRouters
        ~Found();
        Found();
        Found(Found&&) noexcept;
        Found& operator=(Found&&) noexcept;
    };

    // Search targets, one search datagram each per interval; a reply counts when its ST equals one
    // of them exactly. None: "ssdp:all", and every reply counts.
    std::vector<String> targets;
    // Searched for as well from fallbackAfterMs on, while no reply to `targets` (nor NOTIFY of
    // one) came: devices that answer only these. Never sent where `targets` were answered.
    std::vector<String> fallbackTargets;
    int fallbackAfterMs = 1000;
    // Takes a NOTIFY ssdp:alive heard during the search as a reply when its NT is one of
    // `targets` (or, once the fallback runs, of fallbackTargets): devices that answer late, or
    // only so. Best effort: without the SSDP port the search runs on replies alone.
    bool hearNotify = false;
    int seconds = 0;
    int descriptionLimit = descriptionSeconds;
    // Wraps each loaded device in an initialised router on its loading thread; a router whose
    // init raises is left out.
    bool makeRouters = false;
    // The options the routers are made with.
    SearchOptions routerOptions;

    // Runs the search; what loaded in time comes in the iteration order of a StringSet of the
    // locations. Raises when the search socket fails (nothing is returned then).
    std::vector<Found> run();

    // The search datagram for one target.
    static String searchDatagram(const char* target);
    // Reads a datagram heard on the SSDP port: true, with its LOCATION and NT, when it is a
    // NOTIFY ssdp:alive whose NT is one of `types`.
    static bool readAlive(const char* data, int length, const std::vector<String>& types, String& location,
                          String& nt);
};

} // namespace vel
