// SPDX-License-Identifier: MIT
#include "keep/SavedListing.h"

#include "base/StdString.h"
#include "keep/AddedRecord.h"
#include "keep/KnownRouter.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

namespace vel {

SavedListing compareWithListing(const std::vector<SavedMapping>& saved,
                                const std::vector<PortMapping>& listed, const std::string& localAddress) {
    SavedListing result;
    // Every listed mapping starts as not saved (-1) and is claimed below by the first saved entry
    // that matches it.
    result.savedAt.assign(listed.size(), -1);
    for (std::size_t s = 0; s < saved.size(); ++s) {
        const SavedMapping& entry = saved[s];
        // An entry for this computer is compared against the local address; an empty host, from an
        // unknown local address, lets any internal client count as ours.
        const std::string& host = entry.thisComputer() ? localAddress : entry.mapping.internalClient;
        bool listedAtAll = false;
        bool ours = false;
        for (std::size_t l = 0; l < listed.size(); ++l) {
            if (!listed[l].sameKey(entry.mapping))
                continue;
            listedAtAll = true;
            if (host.empty() || listed[l].internalClient == host) {
                ours = true;
                if (result.savedAt[l] < 0)
                    result.savedAt[l] = static_cast<int>(s);
            }
        }
        // A saved entry lands in at most one list: heldByOther when its key is listed only for
        // other hosts, missing when its key is not listed at all and it is enabled; a disabled
        // entry that is absent is not reported.
        if (listedAtAll && !ours)
            result.heldByOther.push_back(s);
        else if (!listedAtAll && entry.mapping.enabled)
            result.missing.push_back(s);
    }
    return result;
}

SavedRouter savedRouterOf(const UPnPRouter& router) {
    return {routerUdn(router), str(router.friendlyName()), str(router.device()->location)};
}

SavedMapping savedEntryFor(const SavedRouter& router, const PortMapping& listed,
                           const std::string& localAddress) {
    SavedMapping entry;
    entry.router = router;
    entry.mapping = listed;
    // An empty internal client is how the saved set says "this computer"; with no known local
    // address the listed host is kept as it is.
    if (!localAddress.empty() && listed.internalClient == localAddress)
        entry.mapping.internalClient.clear();
    return entry;
}

bool recordAdded(const std::string& savedSetPath, const SavedMapping& entry, const std::string& host,
                 std::string& error, int leaseAsked, int leaseGranted) {
    AddedMapping added;
    added.leaseAsked = leaseAsked;
    added.leaseGranted = leaseGranted;
    added.udn = entry.router.udn;
    added.protocol = entry.mapping.protocol;
    added.externalPort = entry.mapping.externalPort;
    added.remoteHost = entry.mapping.remoteHost;
    added.internalClient = host;
    added.internalPort = entry.mapping.internalPort;
    added.description = entry.mapping.description;
    std::vector<AddedMapping> now;
    // The change always reports true, so the record is written even when an equal entry was
    // already there.
    return AddedRecord(AddedRecord::pathFor(savedSetPath))
        .update(
            [&](std::vector<AddedMapping>& all) {
                AddedRecord::put(all, added);
                return true;
            },
            now, error);
}

std::vector<Restored> restore(UPnPRouter& router, const std::vector<SavedMapping>& entries) {
    std::vector<Restored> results;
    for (const SavedMapping& entry : entries) {
        // The local address is asked of the router for each this-computer entry, so every such
        // entry is sent for the computer's present address.
        Restored r{entry, entry.thisComputer() ? str(router.getLocalIP()) : entry.mapping.internalClient, {}};
        if (r.host.empty()) {
            r.failure.kind = UPnPFailure::noService;
            r.failure.noLocalAddress = true;
        } else {
            PortMapping m = entry.mapping;
            // A copy is sent so that the result's entry keeps its saved form, with an empty host
            // for this computer.
            m.internalClient = r.host;
            router.addPortMap(m.toInfo());
            // lastFailure is read right after each add, so every result carries the outcome of its
            // own add.
            r.failure = router.lastFailure();
        }
        results.push_back(std::move(r));
    }
    return results;
}

} // namespace vel
