// SPDX-License-Identifier: MIT
#include "base/Exceptions.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "keep/HeldRecord.h"
#include "keep/KeeperEvent.h"
#include "keep/KeptAdd.h"
#include "keep/KnownRouter.h"
#include "keep/RouterChoice.h"
#include "keep/SavedListing.h"
#include "keep/SavedMappings.h"
#include "keep/SavedState.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFailure.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace vel::cli {

namespace {

// Whether --router names this saved router (a number cannot: the saved set has no order of gateways).
bool names(const std::optional<std::string>& which, const SavedRouter& router) {
    // Without --router every saved router is named. With it, the choice goes to namesSavedRouter.
    return !which || namesSavedRouter(router, *which);
}

// A saved mapping's state on its router (savedStateOn), with its words for people.
struct State : SavedState {
    // key is the kind's name. It is the JSON value and, for present and missing, also the text
    // shown to people.
    explicit State(const SavedState& s) : SavedState(s), key(name(s.kind)) {
        switch (kind) {
        case present:
        case missing:
            text = key;
            break;
        case differs:
            // For example, a gateway mapping to internal port 8080 reads "differs (to port 8080)".
            text = "differs (to port " + std::to_string(onRouter.internalPort) + ")";
            break;
        case taken:
            text = "held by another host (" + str(onRouter.internalClient) + ":" +
                   std::to_string(onRouter.internalPort) + ")";
            break;
        case unknown:
            // failure.text() is copied into the text, so the reason for the failed check appears
            // in the table.
            text = "unknown: " + str(failure.text());
            break;
        case noRouter:
            text = "router not found";
            break;
        }
    }
    const char* key;  // for JSON
    std::string text; // for people
};

State stateOf(UPnPRouter* router, const SavedMapping& entry) {
    // router is null for a gateway that was neither at its location nor found by a search. It is
    // passed to savedStateOn as is.
    return State(savedStateOn(router, entry));
}

// Whether --router names the gateway of a held entry: its id, its address, its protocol or
// its external address.
bool namesHeld(const std::optional<std::string>& which, const HeldEntry& e) {
    // Without --router every held entry is named. Otherwise the id, the protocol name (in any
    // case), the address taken from the id, or a recorded external address must equal it exactly.
    if (!which)
        return true;
    auto address = portControlAddressOf(e.gateway);
    return e.gateway == *which || equalsIgnoreCase(gatewayProtocolName(e.via), which->c_str()) ||
           (address && address->text() == *which) ||
           (!e.externalAddress.empty() && e.externalAddress == *which);
}

// For people: "PCP gateway 10.77.0.1", or a UPnP gateway's UDN and location.
std::string heldGatewayText(const HeldEntry& e) {
    // An id that carries a port-control address gives the protocol and address. Any other id is
    // treated as a UPnP UDN, with its location when one is recorded.
    if (auto address = portControlAddressOf(e.gateway))
        return std::string(gatewayProtocolName(e.via)) + " gateway " + address->text();
    return "UPnP gateway " + e.gateway + (e.location.empty() ? "" : " at " + e.location);
}

std::string internalText(const SavedMapping& e) {
    // An entry for this computer shows "this computer:port" instead of an address, for example
    // "this computer:22".
    return (e.thisComputer() ? std::string("this computer") : e.mapping.internalClient) + ":" +
           std::to_string(e.mapping.internalPort);
}

} // namespace

SavedMapping Cli::keptEntry() const {
    const Options& o = *options_;
    SavedMapping entry;
    entry.router = savedRouterOf(*router_);
    PortMapping& m = entry.mapping;
    // The arguments are dereferenced unchecked, so they must already have parsed. A parsed
    // protocol of 0 selects TCP and any other value UDP.
    m.protocol = *parseProtocol(o.args[0]) == 0 ? PortMapping::tcp : PortMapping::udp;
    m.externalPort = *parsePort(o.args[1]);
    // The internal port defaults to the external one, so "tcp 8080" maps 8080 to 8080.
    m.internalPort = o.args.size() > 2 ? *parsePort(o.args[2]) : m.externalPort;
    m.internalClient = o.host ? *o.host : std::string(); // without --host: this computer, wherever it is
    m.description = o.description.value_or("velmora-cli");
    // Without --lease the lease is 0, and without --remote-host the remote host is empty.
    m.leaseDuration = o.lease.value_or(0);
    m.remoteHost = o.remoteHost.value_or("");
    m.enabled = !o.disabled;
    return entry;
}

int Cli::keepAdded(const SavedMapping& entry, const std::string& host, const std::vector<Finding>& findings,
                   const std::string& recordError) {
    const Options& o = *options_;
    const PortMapping& m = entry.mapping;
    SavedMappings set = o.savedMappings();
    const std::string added = "added " + std::string(m.protocolName()) + " " +
                              std::to_string(m.externalPort) + " -> " + host + ":" +
                              std::to_string(m.internalPort) + " on " + routerLabel(*router_);
    // A record error only adds a note. The mapping was added and saved anyway, and the command
    // still succeeds.
    if (!recordError.empty())
        std::fprintf(
            io_.err,
            "%s: note: %s; a keeper will not remove this mapping when this computer's address changes\n",
            program, printable(recordError).c_str());

    Json doc = Json::object();
    doc["router"] = routerJson(routerIndex_, *router_);
    doc["mapping"] = mappingJson(entry.mapping.toInfo());
    // The saved entry may have an empty internal client (this computer), so the JSON shows the
    // host that was actually used.
    doc["mapping"]["internalClient"] = utf8(host);
    doc["findings"] = findingsJson(findings);
    doc["saved"] = SavedMappings::toJson(entry);
    doc["savedSet"] = utf8(set.path());
    std::string text = printable(added) + " \"" + printable(m.description) + "\", lease " +
                       leaseText(m.leaseDuration) + (m.enabled ? "" : ", disabled") + "\n" +
                       findingNotes(findings) + "saved in " + printable(set.path()) + "\n";
    return finish(doc, text);
}

int Cli::saved() {
    const Options& o = *options_;
    // Each saved entry carries its own gateway, so --url is refused before anything is read.
    if (o.url)
        return usageError("--url does not apply to 'saved': each saved mapping names its gateway");
    SavedMappings set = o.savedMappings();
    SavedMappings::Contents contents = set.load();
    if (contents.problem)
        return fail(exitSavedSet, contents.problem.text(set.path()));
    std::vector<SavedMapping> entries;
    for (const SavedMapping& e : contents.entries)
        if (names(o.router, e.router))
            entries.push_back(e);
    // What the keeper renews where gateways keep no listing: the kept entries of the held record.
    // A record that cannot be read still lets the saved mappings be listed; the exit status
    // tells that it could not.
    std::vector<HeldEntry> heldAll, held;
    std::string heldError;
    // A held record that cannot be read does not stop the listing. heldError is reported after the
    // output and turns the exit status into exitSavedSet.
    if (!HeldRecord(heldPath()).load(heldAll, heldError))
        heldError = "the record of held mappings cannot be read: " + heldError;
    for (const HeldEntry& e : heldAll)
        if (e.keep && namesHeld(o.router, e))
            held.push_back(e);

    // Each router once, in the order the set names them: first at its last location, then
    // one search for every router that was not there.
    std::vector<SavedRouter> known;
    // Routers are deduplicated by UDN in the order their first mapping appears.
    for (const SavedMapping& e : entries) {
        bool seen = false;
        for (const SavedRouter& k : known)
            seen = seen || k.udn == e.router.udn;
        if (!seen)
            known.push_back(e.router);
    }
    std::map<std::string, std::unique_ptr<UPnPRouter>> routers;
    bool missing = false;
    for (const SavedRouter& k : known) {
        // Each router is first opened at its saved location. Any failure sets missing so that one
        // search serves all of them.
        FoundRouter found = openKnownRouter(k, o.searchOptions());
        missing = missing || !found.router;
        routers[k.udn] = std::move(found.router);
    }
    if (missing) {
        Array<UPnPRouter*> found;
        try {
            Progress progress(io_.err, io_.errIsTerminal, "Searching for gateways");
            // A failed search is swallowed, and those routers keep a null entry in the map.
            vel::findRouters(found, o.searchSeconds, o.searchOptions());
        } catch (SocketException&) {
            // The routers stay "not found"; the states say so.
        }
        for (UPnPRouter* r : found) {
            // Each found router is owned here. Routers that fill no empty saved slot are destroyed
            // at the end of the iteration, and one that does fill a slot has its new location
            // saved.
            std::unique_ptr<UPnPRouter> owned(r);
            auto it = routers.find(routerUdn(*owned));
            if (it != routers.end() && !it->second) {
                it->second = std::move(owned);
                rememberLocation(*it->second);
            }
        }
    }

    Json list = Json::array();
    std::string text;
    Gravity gravity = Gravity::none;
    int notFound = 0, unknown = 0;
    for (const SavedRouter& k : known) {
        // Every UDN in known was inserted into the map above, so operator[] adds nothing here. The
        // value is null for a router that was not found.
        UPnPRouter* router = routers[k.udn].get();
        text += "\"" + printable(k.friendlyName) + "\" (" + printable(k.udn) + ") at " +
                printable(router ? str(router->device()->location) : k.location) +
                (router ? "" : ": not found there nor by a search") + "\n";
        std::vector<std::vector<std::string>> rows;
        rows.push_back({"PROTOCOL", "EXTERNAL", "INTERNAL", "REMOTE HOST", "LEASE", "DESCRIPTION", "STATE"});
        for (const SavedMapping& e : entries) {
            if (e.router.udn != k.udn)
                continue;
            State state = stateOf(router, e);
            // gravity keeps the gravest state across all entries, and that decides the exit code
            // below.
            gravity = graver(gravity, gravityOf(state));
            // Counted per mapping, not per router: a missing router with 3 saved mappings adds 3.
            notFound += router ? 0 : 1;
            unknown += state.kind == SavedState::unknown ? 1 : 0;
            Json j = SavedMappings::toJson(e);
            j["state"] = state.key;
            j["stateText"] = utf8(state.text);
            // onRouter is shown only when the state says the gateway holds a mapping for the key,
            // and is null otherwise.
            j["onRouter"] = state.held() ? mappingJson(state.onRouter) : Json();
            list.push_back(std::move(j));
            rows.push_back({e.mapping.protocolName(), std::to_string(e.mapping.externalPort), internalText(e),
                            e.mapping.remoteHost.empty() ? "any" : e.mapping.remoteHost,
                            leaseText(e.mapping.leaseDuration), printable(e.mapping.description),
                            printable(state.text)});
        }
        // Each router gets its own table, whose first row is the header.
        text += table(rows);
    }
    // Nothing matched, so the text replaces the output. The first message is used only when both
    // the set and the held record are empty, and the second names the --router filter.
    if (entries.empty() && held.empty())
        text = contents.entries.empty() && heldAll.empty()
                   ? "no saved mappings in " + printable(set.path()) + "\n"
                   : "no saved mapping of a gateway named '" + printable(*o.router) + "'\n";
    // Each gateway once, in the record's order. Their state is the record's: asking a PCP
    // gateway would renew what it asks about, and none can list what it holds.
    Json heldList = Json::array();
    std::vector<std::string> heldGateways;
    // Each held gateway is listed once, in the order it first appears in the record.
    for (const HeldEntry& e : held)
        if (std::find(heldGateways.begin(), heldGateways.end(), e.gateway) == heldGateways.end())
            heldGateways.push_back(e.gateway);
    for (const std::string& gateway : heldGateways) {
        std::vector<std::vector<std::string>> rows{heldHeader};
        std::string name;
        for (const HeldEntry& e : held) {
            if (e.gateway != gateway)
                continue;
            name = heldGatewayText(e);
            rows.push_back(heldRow(e));
            Json j = heldJson(e);
            j["gateway"] = utf8(e.gateway);
            // The state comes from the recorded expiry compared with now. An entry that expires
            // 100 s from now shows "held", and one whose expiry has passed shows "ended".
            j["state"] = e.expires > static_cast<long long>(std::time(nullptr)) ? "held" : "ended";
            heldList.push_back(std::move(j));
        }
        text += printable(name) + ": renewed by the keeper (the gateway keeps no listing)\n" + table(rows);
    }
    // Whether anything holds these in place between two runs of this command.
    long keeperPid = 0;
    // keeperPid is filled by KeeperLock::held for the process that holds the set's lock.
    const bool keeping = KeeperLock::held(set.path(), &keeperPid);
    if (!entries.empty() || !held.empty())
        text += keeping ? "kept in place by velmora-cli keep (process " + std::to_string(keeperPid) + ")\n"
                        : "no keeper runs for this saved set (systemctl --user enable --now velmora-keep)\n";
    const std::optional<KeeperEvent> event = lastKeeperEvent(set.path());
    if (event)
        text += "the keeper's last event: " + printable(describe(*event, std::time(nullptr))) + "\n";
    Json doc = Json::object();
    doc["savedSet"] = utf8(set.path());
    doc["saved"] = std::move(list);
    doc["held"] = std::move(heldList);
    doc["heldRecord"] = utf8(heldPath());
    doc["heldRecordError"] = heldError.empty() ? Json() : Json(utf8(heldError));
    // The pid is null unless a keeper runs and its pid is positive.
    doc["keeper"] = {{"running", keeping}, {"pid", keeping && keeperPid > 0 ? Json(keeperPid) : Json()}};
    // The time in UTC, ISO 8601.
    doc["keeperEvent"] = event ? Json{{"text", utf8(event->text)},
                                      {"time", event->when > 0 ? Json(isoUtc(event->when)) : Json()}}
                               : Json();
    // The output is written first. A failed write returns its own code before any state warnings
    // or the held record error.
    if (int written = finish(doc, text); written != exitSuccess)
        return written;
    const int code = exitCodeOf(gravity);
    if (code != exitSuccess) {
        std::string why;
        // For example, 1 mapping on a missing gateway and 2 failed checks give "the state of 3
        // saved mappings is not known (1 of a gateway that was not found, 2 whose check failed)".
        if (notFound > 0)
            why = std::to_string(notFound) + " of a gateway that was not found";
        if (unknown > 0)
            why += (why.empty() ? "" : ", ") + std::to_string(unknown) + " whose check failed";
        warn("the state of " + std::to_string(notFound + unknown) + " saved mapping" +
             (notFound + unknown == 1 ? "" : "s") + " is not known (" + why + ")");
    }
    // A held record that could not be read takes precedence over the gravity's exit code.
    if (!heldError.empty()) {
        warn(heldError);
        return exitSavedSet;
    }
    return code;
}

int Cli::forget() {
    const Options& o = *options_;
    if (o.url)
        return usageError("--url does not apply to 'forget': choose the gateway with --router");
    // Saved entries are matched by protocol, external port and remote host, the same fields
    // sameKey compares.
    PortMapping key;
    key.protocol = *parseProtocol(o.args[0]) == 0 ? PortMapping::tcp : PortMapping::udp;
    key.externalPort = *parsePort(o.args[1]);
    key.remoteHost = o.remoteHost.value_or("");
    SavedMappings set = o.savedMappings();
    SavedMappings::Contents contents = set.load();
    if (contents.problem)
        return fail(exitSavedSet, contents.problem.text(set.path()));
    std::vector<SavedMapping> matches;
    for (const SavedMapping& e : contents.entries)
        if (e.mapping.sameKey(key) && names(o.router, e.router))
            matches.push_back(e);
    const std::string what = std::string(key.protocolName()) + " " + std::to_string(key.externalPort) +
                             (key.remoteHost.empty() ? "" : " from " + key.remoteHost);
    if (matches.empty()) {
        // A kept PCP or NAT-PMP mapping has no remote host.
        std::vector<HeldEntry> all, kept;
        // The held record is searched only when no --remote-host was given. A failure to read it
        // fails the command here, unlike in 'saved'.
        if (key.remoteHost.empty()) {
            if (std::string error; !HeldRecord(heldPath()).load(all, error))
                return fail(exitSavedSet, "the record of held mappings cannot be read: " + error);
            for (const HeldEntry& e : all)
                if (e.keep && e.kind == HeldEntry::Kind::mapping && e.via != GatewayProtocol::upnp &&
                    e.protocol == (key.protocol == PortMapping::udp ? 1 : 0) &&
                    e.externalPort == key.externalPort && namesHeld(o.router, e))
                    kept.push_back(e);
        }
        // Exactly one kept entry is forgotten through forgetHeld. Several need --router, and none
        // gives a usage error.
        if (kept.size() == 1)
            return forgetHeld(kept.front(), what);
        if (kept.size() > 1)
            return usageError(what + " is kept on " + std::to_string(kept.size()) +
                              " gateways; choose one with --router (its address)");
        return usageError("no saved or kept mapping " + what +
                          (o.router ? " of a gateway named '" + *o.router + "'" : "") + " (see '" + program +
                          " saved')");
    }
    // Several saved entries with the same key on different gateways need --router to choose one.
    if (matches.size() > 1)
        return usageError(what + " is saved for " + std::to_string(matches.size()) +
                          " gateways; choose one with --router (its name or UDN)");
    const SavedMapping& entry = matches.front();
    const std::string label = "\"" + entry.router.friendlyName + "\" (" + entry.router.udn + ")";

    const char* onRouter = "kept";
    bool forgotten = false;
    std::string done = "forgot " + what + " of " + label;
    if (!o.keepOnRouter) {
        // A delete whose forgetting cannot be saved would be undone by the keeper.
        if (auto p = checkSavedEdit(set, [&](std::vector<SavedMapping>& entries) {
                std::erase_if(entries, [&](const SavedMapping& e) { return e.sameKey(entry); });
            }))
            return fail(exitSavedSet, "not forgotten, and the gateway left as it is: " + p.text(set.path()));
        FoundRouter found;
        try {
            Progress progress(io_.err, io_.errIsTerminal,
                              "Looking for " + printable(entry.router.friendlyName));
            // Socket errors are swallowed, leaving found.router null, which the next check
            // reports.
            found = findKnownRouter(entry.router, o.searchSeconds, o.searchOptions());
        } catch (SocketException&) {
        }
        if (!found.router)
            return fail(exitNoRouter, "the gateway " + label +
                                          " was not found, so the mapping is still saved " +
                                          "(--keep-on-router forgets it without asking the gateway)");
        // The router's location is saved only when a search was needed to find it.
        if (found.searched)
            rememberLocation(*found.router);
        State state = stateOf(found.router.get(), entry);
        // An unknown state fails before anything is removed, so the entry stays saved.
        if (state.kind == SavedState::unknown)
            return failAction("cannot check the mapping on the gateway", state.failure);
        if (state.kind == SavedState::present || state.kind == SavedState::differs) {
            // Forgotten before the delete: a keeper would otherwise make it again behind it.
            if (auto p = set.remove(entry))
                return fail(exitSavedSet, "not forgotten, and the gateway left as it is: " + p.text(set.path()));
            // Marked forgotten so that the removal after this branch is not repeated.
            forgotten = true;
            found.router->deletePortMap(entry.mapping.toInfo());
            // A keeper that read the set just before may still have made it again once.
            if (found.router->lastFailure().kind == UPnPFailure::stillListed)
                found.router->deletePortMap(entry.mapping.toInfo());
            if (found.router->lastFailure()) {
                // After a failed delete the entry is put back, so the set again describes what the
                // gateway holds. Failure is reported either way.
                if (auto p = set.put(entry))
                    return failAction("cannot delete the mapping, and it could not be saved again (" +
                                          p.text(set.path()) + ")",
                                      found.router->lastFailure());
                return failAction("cannot delete the mapping", found.router->lastFailure());
            }
            onRouter = "deleted";
            done += "; deleted it from the gateway";
        } else if (state.kind == SavedState::taken) {
            // A mapping held by another host is never deleted. Only the saved entry is forgotten.
            onRouter = "taken";
            done += "; left the gateway's mapping alone: it is " + state.text;
        } else {
            onRouter = "missing";
            done += "; the gateway did not hold it";
        }
    } else {
        done += "; left the gateway as it is";
    }
    // In the taken, missing and --keep-on-router cases the entry has not yet been removed, so it
    // is removed here.
    if (!forgotten)
        if (auto p = set.remove(entry))
            return fail(exitSavedSet, done + ", but the saved set could not be written: " + p.text(set.path()));

    Json doc = Json::object();
    doc["forgotten"] = SavedMappings::toJson(entry);
    doc["onRouter"] = onRouter;
    doc["savedSet"] = utf8(set.path());
    return finish(doc, printable(done) + "\n");
}

int Cli::forgetHeld(const HeldEntry& entry, const std::string& what) {
    const Options& o = *options_;
    auto address = portControlAddressOf(entry.gateway);
    // Held entries without a port-control address in their id cannot be deleted, because the
    // gateway is rebuilt from the record alone.
    if (!address)
        return fail(exitSavedSet, "the record of held mappings names no gateway address for " + what + ": " +
                                      entry.gateway);
    PortControlGateway gateway;
    gateway.address = *address;
    gateway.protocol = portControlProtocolOf(entry.via);
    // The gateway is rebuilt from the record with no search. An unparsable external address leaves
    // it empty.
    gateway.externalAddress = IpAddress::parse(entry.externalAddress);
    std::string done = "forgot " + what + " of " + gateway.name();
    const char* onRouter = "kept";
    if (!o.keepOnRouter) {
        PortControlActions actions(gateway, heldPath());
        PortControlActions::Outcome out;
        {
            Progress progress(io_.err, io_.errIsTerminal, "Deleting the mapping on " + gateway.name());
            // remove asks the gateway and also updates the held record. Its outcome carries the
            // gateway failure and any record error separately.
            out = actions.remove(HeldEntry::Kind::mapping, entry.protocol, entry.externalPort);
        }
        // When the gateway refuses, nothing is forgotten: the entry is still kept.
        if (out.failure)
            return failPortControl(
                "cannot delete the mapping, so it is still kept (--keep-on-router forgets it "
                "without asking the gateway)",
                out.failure);
        done += "; deleted it from the gateway";
        // The mapping is gone from the gateway but the record still says it is kept. This returns
        // exitSavedSet even though the delete succeeded.
        if (!out.recordError.empty())
            return fail(exitSavedSet, done + ", but the record could not be written: " + out.recordError);
        onRouter = "deleted";
    } else {
        // Still recorded, with its nonce, so that 'delete' can remove it before its lease ends.
        std::string error;
        const std::string key = entry.key();
        if (!HeldRecord(heldPath())
                 .update(
                     [&](std::vector<HeldEntry>& all) {
                         // Every entry with the same key is unmarked, while the entries themselves
                         // stay in the record.
                         for (HeldEntry& e : all)
                             if (e.key() == key)
                                 e.keep = false;
                         return true;
                     },
                     error))
            return fail(exitSavedSet, done + ", but the record could not be written: " + error);
        // For example, an expiry 3600 s from now adds ", in " and leaseText(3600). A lease that
        // has already ended adds no time.
        long long left = entry.expires - static_cast<long long>(std::time(nullptr));
        done += "; left the gateway as it is (it ends with its lease" +
                (left > 0 ? ", in " + leaseText(left) : std::string()) + ")";
    }
    Json forgotten = heldJson(entry);
    forgotten["gateway"] = utf8(entry.gateway);
    Json doc = Json::object();
    doc["forgotten"] = std::move(forgotten);
    doc["onRouter"] = onRouter;
    doc["heldRecord"] = utf8(heldPath());
    return finish(doc, printable(done) + "\n");
}

} // namespace vel::cli
