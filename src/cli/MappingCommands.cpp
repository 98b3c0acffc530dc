// SPDX-License-Identifier: MIT
#include "check/Reachability.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "keep/KeptAdd.h"
#include "keep/SavedMappings.h"
#include "upnp/UPnPFailure.h"

namespace vel::cli {

namespace {

// Description used when --description is not given.
const char* const defaultDescription = "velmora-cli";

} // namespace

// Uses the port-control path when chooseUsableRouter selected it, and otherwise lists through the
// UPnP router.
int Cli::list() {
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    if (usePortControl_)
        return portControlList();
    Array<UPnPRouter::PortMapInfo> maps;
    {
        // Scoped to the block, so the progress display lives only while getPortMaps runs.
        Progress progress(io_.err, io_.errIsTerminal,
                          "Listing the mappings of " + printable(str(router_->friendlyName())));
        router_->getPortMaps(maps);
    }
    // getPortMaps reports failure through lastFailure, not through a return value.
    const UPnPFailure& failure = router_->lastFailure();
    if (failure)
        return failAction("cannot list the mappings", failure);

    Json mappings = Json::array();
    std::vector<std::vector<std::string>> rows;
    // Header first; each following row fills the same seven columns, with the internal side as
    // client:port and an empty remote host shown as "any".
    rows.push_back({"PROTOCOL", "EXTERNAL", "INTERNAL", "REMOTE HOST", "ENABLED", "LEASE", "DESCRIPTION"});
    for (const auto& m : maps) {
        mappings.push_back(mappingJson(m));
        rows.push_back({str(m.protocolName()), std::to_string(m.externalPort),
                        printable(str(m.internalClient)) + ":" + std::to_string(m.internalPort),
                        m.remoteHost.isEmpty() ? "any" : printable(str(m.remoteHost)),
                        m.enabled ? "yes" : "no", leaseText(m.leaseDuration), printable(str(m.description))});
    }
    // Only the address: the checks that cost the gateway more requests belong to 'check'.
    std::vector<Finding> routerFindings = Reachability::checkRouter(*router_, false);
    std::string text = printable(routerLabel(*router_)) + "\n";
    text += findingNotes(routerFindings);
    // With no mappings the text says so instead of printing a header-only table; the JSON still
    // carries an empty array.
    if (maps.count() == 0)
        text += "no port mappings\n";
    else
        text += table(rows);
    Json doc = Json::object();
    doc["router"] = routerJson(routerIndex_, *router_);
    doc["routerFindings"] = findingsJson(routerFindings);
    doc["mappings"] = std::move(mappings);
    return finish(doc, text);
}

// The internal port defaults to the external one, so giving only a protocol and 8080 maps 8080 to
// 8080.
int Cli::add() {
    const Options& o = *options_;
    int protocol = *parseProtocol(o.args[0]);
    int externalPort = *parsePort(o.args[1]);
    int internalPort = o.args.size() > 2 ? *parsePort(o.args[2]) : externalPort;
    // Runs before chooseUsableRouter, so a saved set that cannot be loaded ends the command before
    // any router is contacted.
    if (o.keep) {
        // A saved set that cannot be written must stop the add before the gateway is touched.
        SavedMappings set = o.savedMappings();
        if (auto p = set.load().problem)
            return fail(exitSavedSet, p.text(set.path()));
    }
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    if (usePortControl_)
        return portControlAdd(protocol, externalPort, internalPort);
    // --host wins; otherwise this computer's address towards the gateway, and an empty answer
    // fails with exitNetwork.
    std::string host;
    if (o.host) {
        host = *o.host;
    } else {
        host = str(router_->getLocalIP());
        if (host.empty())
            return fail(exitNetwork,
                        "cannot learn this computer's address towards the gateway (give --host)");
    }
    // Lease 0 when --lease is absent, enabled unless --disabled, and any remote host when
    // --remote-host is absent.
    UPnPRouter::PortMapInfo wanted(o.description ? o.description->c_str() : defaultDescription,
                                   o.remoteHost ? o.remoteHost->c_str() : "", externalPort, host.c_str(),
                                   internalPort, protocol, o.lease.value_or(0), !o.disabled);
    const UPnPRouter::PortMapInfo* added = nullptr;
    SavedMapping kept;
    std::string recordError;
    if (o.keep) {
        // The saved set is checked before the gateway is touched, and the add is withdrawn
        // when the set cannot be written after all: nothing stays added that is not kept.
        kept = keptEntry();
        const std::string what = str(wanted.protocolName()) + " " + std::to_string(externalPort) + " -> " +
                                 host + ":" + std::to_string(internalPort) + " on " + routerLabel(*router_);
        // The kept entry is keyed by the gateway's UDN, so without one nothing is added.
        if (kept.router.udn.empty())
            return fail(exitSavedSet,
                        "not added " + what + ": the gateway's description gives no UDN to keep it by");
        KeptAdd keeping(o.savedMappings());
        KeptAdd::Outcome outcome = keeping.add(*router_, wanted, kept);
        // Three failure endings: the add was made and withdrawn; it was made and its delete failed
        // too, whose failure text is included; or nothing was added.
        if (outcome.problem) {
            const std::string why = outcome.problem.text(keeping.set().path());
            if (outcome.withdrawn)
                return fail(exitSavedSet, "added " + what + ", but not saved, so deleted again: " + why);
            if (outcome.leftAdded)
                return fail(exitSavedSet, "added " + what + ", but not saved, and it could not be deleted again (" +
                                              str(outcome.failure.text()) + "): " + why);
            return fail(exitSavedSet, "not added " + what + ": " + why);
        }
        // A recordError does not fail the add here; keepAdded receives it.
        added = outcome.added;
        recordError = std::move(outcome.recordError);
    } else {
        added = router_->addPortMap(wanted);
    }
    // added is null on failure in both the kept and the plain path, and lastFailure supplies the
    // reason.
    if (!added) {
        const UPnPFailure failure = router_->lastFailure();
        // A gateway without a public address refuses every add: say why, after the refusal.
        const std::vector<Finding> why = Reachability::checkAnsweredRouter(*router_, failure);
        // The refusal is reported first, then each finding from checkAnsweredRouter as a note on
        // stderr.
        int failed = failAction("cannot add the mapping", failure);
        for (const Finding& f : why)
            std::fprintf(io_.err, "%s: note: %s\n", program, printable(f.text()).c_str());
        return failed;
    }

    // Whether the gateway keeps what it accepted; a hint, the add itself succeeded.
    std::vector<Finding> findings = Reachability::checkAdded(*router_, *added);
    // A lease other than the one asked is said, whatever the output.
    const std::string leaseNote = str(UPnPRouter::leaseNote(router_->lastAdd()).english());
    if (o.keep) {
        if (!leaseNote.empty())
            warn(leaseNote);
        return keepAdded(kept, host, findings, recordError);
    }

    // The JSON shows the mapping the gateway accepted, together with the lease that was asked for.
    Json doc = Json::object();
    doc["router"] = routerJson(routerIndex_, *router_);
    doc["mapping"] = mappingJson(*added);
    doc["leaseAsked"] = router_->lastAdd().leaseAsked;
    doc["leaseNote"] = leaseNote;
    doc["findings"] = findingsJson(findings);
    // The text uses what the gateway accepted, and ends with a note line only when leaseNote is
    // non-empty, followed by any findings.
    std::string text = "added " + str(added->protocolName()) + " " + std::to_string(added->externalPort) +
                       " -> " + host + ":" + std::to_string(added->internalPort) + " \"" +
                       printable(str(added->description)) + "\", lease " + leaseText(added->leaseDuration) +
                       (added->enabled ? "" : ", disabled") + ", on " + printable(routerLabel(*router_)) +
                       "\n" + (leaseNote.empty() ? "" : "note: " + leaseNote + "\n") + findingNotes(findings);
    return finish(doc, text);
}

// Only protocol, external port and remote host identify the mapping to delete.
int Cli::remove() {
    const Options& o = *options_;
    UPnPRouter::PortMapInfo target;
    target.protocol = *parseProtocol(o.args[0]);
    target.externalPort = *parsePort(o.args[1]);
    target.remoteHost = o.remoteHost ? o.remoteHost->c_str() : "";
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    if (usePortControl_)
        return portControlRemove(target.protocol, target.externalPort);
    // deletePortMap reports failure through lastFailure, not through a return value.
    router_->deletePortMap(target);
    const UPnPFailure& failure = router_->lastFailure();
    if (failure)
        return failAction("cannot delete the mapping", failure);

    // Echoes what was asked for, not anything read back from the gateway.
    Json deleted = Json::object();
    deleted["protocol"] = str(target.protocolName());
    deleted["externalPort"] = target.externalPort;
    deleted["remoteHost"] = utf8(target.remoteHost);
    Json doc = Json::object();
    doc["router"] = routerJson(routerIndex_, *router_);
    doc["deleted"] = std::move(deleted);
    // " from host" appears only when a remote host was given.
    std::string text = "deleted " + str(target.protocolName()) + " " + std::to_string(target.externalPort) +
                       (target.remoteHost.isEmpty() ? "" : " from " + str(target.remoteHost)) + " on " +
                       printable(routerLabel(*router_)) + "\n";
    return finish(doc, text);
}

} // namespace vel::cli
