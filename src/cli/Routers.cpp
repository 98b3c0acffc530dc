// SPDX-License-Identifier: MIT
#include "base/Exceptions.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "keep/KnownRouter.h"
#include "keep/RouterChoice.h"
#include "keep/SavedMappings.h"
#include "net/IpAddress.h"
#include "upnp/UPnPDevice.h"

#include <cstring>
#include <future>
#include <tuple>

namespace vel::cli {

int Cli::findRouters() {
    const Options& o = *options_;
    routers_.clear();
    // With --url, only that description is loaded: there is no search and no probe of the default
    // gateway, and the result is a single router.
    if (o.url) {
        auto device = std::make_unique<UPnPDevice>();
        try {
            device->load(o.url->c_str());
        } catch (SocketException& e) {
            return fail(exitNetwork,
                        "cannot read the description at " + *o.url + ": " + std::strerror(e.code()));
        } catch (Exception&) {
            return fail(exitNoRouter, "no device description at " + *o.url);
        }
        // The device passes to the router only after load succeeded. On either failure above, the
        // unique_ptr still owns it and frees it.
        auto router = std::make_unique<UPnPRouter>(device.release(), o.searchOptions());
        router->init();
        routers_.push_back(std::move(router));
        return exitSuccess;
    }
    portControl_.reset();
    if (o.gateway) {
        // An explicit PCP or NAT-PMP gateway, as --url names a UPnP one: no search.
        portControl_ = findPortControlGateway(IpAddress::parse(*o.gateway), portControlFailure_);
        if (!portControl_)
            return failPortControl("no PCP or NAT-PMP gateway at " + *o.gateway, portControlFailure_);
        return exitSuccess;
    }
    // The probe of the default gateway runs beside the search and ends within its time.
    const int searchMs = o.searchSeconds * 1000;
    // The lambda captures only searchMs, not this, so it touches no Cli state while the search
    // runs. Its result is taken with probe.get() after the search.
    auto probe = std::async(std::launch::async, [searchMs] {
        PortControlFailure failure;
        auto gateway = findPortControlGateway(std::nullopt, failure, optionsWithin(searchMs));
        return std::make_pair(gateway, failure);
    });
    Array<UPnPRouter*> found;
    try {
        // The Progress lives only inside the try block. It is destroyed when the search returns or
        // throws, so the line is erased before any error message is printed.
        Progress progress(io_.err, io_.errIsTerminal, "Searching for gateways");
        vel::findRouters(found, o.searchSeconds, o.searchOptions());
    } catch (SocketException& e) {
        // The probe is waited for so that it has ended before the failure is reported. Its result
        // is dropped.
        probe.wait();
        return fail(exitNetwork, std::string("the search failed: ") + std::strerror(e.code()));
    }
    for (UPnPRouter* r : found)
        routers_.emplace_back(r);
    std::tie(portControl_, portControlFailure_) = probe.get();
    // The search fails only when neither a UPnP gateway nor the port-control probe answered. The
    // probe's failure is kept in the JSON detail either way.
    if (routers_.empty() && !portControl_) {
        Json detail = Json::object();
        detail["portControl"] = portControlFailure_.text();
        int code = fail(exitNoRouter, "no gateway answered within " + std::to_string(o.searchSeconds) + " s",
                        std::move(detail));
        // The extra note is skipped when the probe's failure kind is unreachable.
        if (portControlFailure_.kind != PortControlFailure::unreachable)
            warn("note: nor a PCP or NAT-PMP server at the default gateway: " + portControlFailure_.text());
        return code;
    }
    return exitSuccess;
}

bool Cli::routerNamesPortControl() const {
    const Options& o = *options_;
    if (!portControl_ || !o.router)
        return false;
    const std::string& which = *o.router;
    // A number names the PCP or NAT-PMP gateway only as the next one after the UPnP gateways, as
    // 'search' numbers them. With 2 UPnP routers, --router 3 names it and --router 2 does not.
    if (auto n = parseNumber(which, 1, 1 << 30))
        return static_cast<size_t>(*n) == routers_.size() + 1;
    auto address = IpAddress::parse(which);
    // Besides a number, --router matches the gateway's protocol name, the word "pcp" (in any
    // case), its id, its address or its external address.
    return equalsIgnoreCase(which.c_str(), portControl_->protocolName()) || equalsIgnoreCase(which.c_str(), "pcp") ||
           which == portControl_->id() || (address && *address == portControl_->address) ||
           (address && portControl_->externalAddress && *address == *portControl_->externalAddress);
}

std::string Cli::heldPath() const {
    const Options& o = *options_;
    // The held record's path comes from the saved set's path, either --saved-set or the default
    // set.
    return HeldRecord::pathFor(o.savedSet ? *o.savedSet : SavedMappings::defaultPath());
}

bool Cli::knownRouter(SavedRouter& known) {
    const Options& o = *options_;
    // Any number, including 0, refers to a search's numbering, so no saved router is chosen from
    // it.
    if (o.router && parseNumber(*o.router, 0, 1 << 30))
        return false; // a number counts in a search
    SavedMappings set = o.savedMappings();
    SavedMappings::Contents contents = set.load();
    if (contents.problem) {
        warn("the saved mappings are not used: " + contents.problem.text(set.path()));
        return false;
    }
    std::vector<const SavedRouter*> candidates;
    // Saved routers are gathered once per UDN. Without --router every saved router is a candidate.
    for (const SavedMapping& e : contents.entries) {
        bool seen = false;
        for (const SavedRouter* c : candidates)
            seen = seen || c->udn == e.router.udn;
        if (seen)
            continue;
        if (!o.router || namesSavedRouter(e.router, *o.router))
            candidates.push_back(&e.router);
    }
    // Only a single candidate counts. For example, two saved gateways and no --router give false,
    // and the caller falls back to a search.
    if (candidates.size() != 1)
        return false;
    known = *candidates.front();
    return true;
}

void Cli::rememberLocation(UPnPRouter& router) {
    const Options& o = *options_;
    SavedMappings set = o.savedMappings();
    // The saved set records the router's current location under its UDN. A problem is only warned
    // about and the command goes on.
    SavedMappingsProblem p = set.relocate(routerUdn(router), str(router.device()->location));
    if (p)
        warn("the gateway's new location is not saved: " + p.text(set.path()));
}

int Cli::chooseRouter() {
    const Options& o = *options_;
    usePortControl_ = false;
    // With --gateway the search itself probes that gateway. usePortControl_ becomes true only if
    // that succeeded.
    if (o.gateway) {
        int code = findRouters();
        usePortControl_ = code == exitSuccess;
        return code;
    }
    SavedRouter known;
    // isKnown stays false with --url and in search-only commands, so those always search.
    const bool isKnown = !o.url && !searchOnly_ && knownRouter(known);
    // A known router whose UDN carries a port-control address is probed there directly. If the
    // probe fails, the code does not try openKnownRouter but falls through to the full search
    // below.
    if (isKnown && portControlAddressOf(known.udn)) {
        portControl_ = findPortControlGateway(portControlAddressOf(known.udn), portControlFailure_);
        if (portControl_) {
            usePortControl_ = true;
            return exitSuccess;
        }
    } else if (isKnown) {
        // The known UPnP router is first tried at its saved location. When that works, it replaces
        // routers_ and gets index 0 because no search numbered it. Otherwise the full search
        // follows.
        FoundRouter direct = openKnownRouter(known, o.searchOptions());
        if (direct.router) {
            routers_.clear();
            routers_.push_back(std::move(direct.router));
            router_ = routers_.front().get();
            routerIndex_ = 0;
            return exitSuccess;
        }
    }
    int code = findRouters();
    if (code != exitSuccess)
        return code;
    // With --url, findRouters left exactly one router, so it is taken as is.
    if (o.url) {
        router_ = routers_.front().get();
        routerIndex_ = 0;
        return exitSuccess;
    }
    // Without --router the PCP or NAT-PMP gateway serves only where no UPnP gateway answered.
    if (routerNamesPortControl() || (!o.router && routers_.empty() && portControl_) ||
        (!o.router && isKnown && portControl_ && portControl_->id() == known.udn)) {
        // Reached when --router names the port-control gateway, when no UPnP gateway answered, or
        // when the saved known router is that port-control gateway by id.
        usePortControl_ = true;
        return exitSuccess;
    }
    std::vector<UPnPRouter*> list;
    for (const auto& r : routers_)
        list.push_back(r.get());
    // Without --router, a known gateway that moved is still the one the user means.
    std::string which = o.router.value_or("");
    // A known router found by the search at a new location is chosen by its UDN rather than by
    // position, so the user's saved gateway wins over the first one that answered.
    if (!o.router && isKnown) {
        for (UPnPRouter* r : list)
            if (routerUdn(*r) == known.udn)
                which = known.udn;
    }
    RouterChoice choice = vel::chooseRouter(list, which);
    switch (choice.result) {
    case RouterChoice::chosen:
        break;
    case RouterChoice::noRouters:
        return fail(exitNoRouter, "no gateway answered within " + std::to_string(o.searchSeconds) + " s");
    case RouterChoice::noSuchNumber:
        // The count includes the port-control gateway. For example, 2 UPnP gateways plus a PCP one
        // gives "3 answered".
        return fail(exitNoRouter, "there is no gateway " + which + ": " +
                                      std::to_string(routers_.size() + (portControl_ ? 1 : 0)) + " answered");
    case RouterChoice::noMatch:
        return fail(exitNoRouter, "no gateway matches '" + which + "'");
    case RouterChoice::ambiguous:
        return usageError("'" + which + "' matches " + std::to_string(choice.matches) +
                          " gateways; choose one by its number (see '" + program + " search')");
    }
    router_ = list[choice.index];
    // routerIndex_ is 1-based, matching the numbers 'search' prints. The direct and --url paths
    // use 0.
    routerIndex_ = static_cast<int>(choice.index) + 1;
    // The note is printed only when nothing chose the router and several answered, in which case
    // the first one is used.
    if (which.empty() && routers_.size() > 1)
        std::fprintf(io_.err, "%s: %zu gateways answered; using 1, %s (choose with --router)\n", program,
                     routers_.size(), printable(routerLabel(*router_)).c_str());
    // Only the search path reaches here, so a known router that moved has its new location saved.
    if (isKnown && routerUdn(*router_) == known.udn)
        rememberLocation(*router_);
    return exitSuccess;
}

int Cli::chooseUsableRouter() {
    int code = chooseRouter();
    // A PCP or NAT-PMP gateway is usable as it is. A UPnP gateway must offer at least one
    // connection service.
    if (code != exitSuccess || usePortControl_)
        return code;
    using Note = UPnPRouter::DescriptionNote;
    const Note note = router_->descriptionNote();
    if (router_->connectionServices().count() > 0) {
        if (note != Note::none)
            std::fprintf(io_.err, "%s: note: the gateway %s: %s\n", program,
                         printable(routerLabel(*router_)).c_str(), UPnPRouter::noteText(note));
        return exitSuccess;
    }
    std::string message = "the gateway " + routerLabel(*router_) + " offers no WAN connection service";
    using Why = UPnPRouter::NoServiceReason;
    const Why why = router_->noServiceReason();
    // needsIGD2 means the gateway has only version 2 services, so the message suggests --igd2.
    // Other reasons use the description note's text.
    if (why == Why::needsIGD2)
        message += " of version 1; it has version 2 services: try --igd2";
    else if (why != Why::none)
        message += std::string(": ") + UPnPRouter::noteText(note);
    return fail(exitNoRouter, message);
}

std::string Cli::noteLine(UPnPRouter& router) {
    using Note = UPnPRouter::DescriptionNote;
    const Note note = router.descriptionNote();
    // A router without a description note gives an empty string, and callers then print no note
    // line.
    if (note == Note::none)
        return std::string();
    std::string text = UPnPRouter::noteText(note);
    if (router.noServiceReason() == UPnPRouter::NoServiceReason::needsIGD2)
        text += ": try --igd2";
    return text;
}

} // namespace vel::cli
