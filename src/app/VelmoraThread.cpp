// SPDX-License-Identifier: MIT
// The window's worker: one port-mapping job per run, its results by value in its finishing signal.
#include "VelmoraThread.h"

#include "base/StdString.h"
#include "check/Reachability.h"
#include "keep/KeptAdd.h"
#include "keep/KnownRouter.h"
#include "keep/PortMapping.h"
#include "net/RouteTable.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPService.h"

namespace {

// The record entry as the delete's progress report shows a mapping.
vel::UPnPRouter::PortMapInfo infoOf(const vel::HeldEntry& e) {
    // Copies the entry's description, remote host, ports, internal client and protocol across
    // field by field; the two trailing arguments are fixed for every held entry. The result only
    // feeds the portMapDeleted progress signal and is never sent to a router.
    return vel::UPnPRouter::PortMapInfo(e.description.c_str(), e.remoteHost.c_str(), e.externalPort,
                                        e.internalClient.c_str(), e.internalPort, e.protocol, 0, true);
}

// Where pinholes go (see vel::choosePinholeTarget); with a PCP gateway chosen the router is not
// the window's.
vel::PinholeTarget pinholeTarget(const VelmoraThread::Target& target) {
    // The listing, the opening of a pinhole and the closing of one all go through this function,
    // so the pinholes the table shows are the ones the worker will also open and close.
    return vel::choosePinholeTarget(target.portControl ? nullptr : target.router.get(), target.portControl);
}

} // namespace

// Registering here means the types are known before the first start() can emit a queued signal
// that carries them.
VelmoraThread::VelmoraThread(QObject* parent) : QThread(parent) {
    // Every result travels by value: a queued connection copies it.
    qRegisterMetaType<vel::Array<vel::UPnPRouter::PortMapInfo>>();
    qRegisterMetaType<vel::UPnPRouter::PortMapInfo>();
    qRegisterMetaType<VelmoraThread::Listing>();
    qRegisterMetaType<VelmoraThread::Added>();
    qRegisterMetaType<VelmoraThread::Deleted>();
    qRegisterMetaType<std::vector<vel::Restored>>();
}

VelmoraThread::~VelmoraThread() {
    // Blocks until a running job returns from run(), so the object is never destroyed while run()
    // still reads job_.
    wait();
}

void VelmoraThread::startJob(Job job) {
    // The inputs are the run's alone: no call changes them while it goes on.
    wait();
    job_ = std::move(job);
    // start() comes after the assignment, so run() always sees the complete job.
    start();
}

void VelmoraThread::list(const Target& target, bool askAddress) {
    Job job;
    job.operation = List;
    job.target = target;
    job.askAddress = askAddress;
    startJob(std::move(job));
}

void VelmoraThread::add(const Target& target, const vel::UPnPRouter::PortMapInfo& info,
                        const std::optional<vel::SavedMappings>& keepIn, const vel::SavedRouter& router) {
    Job job;
    job.operation = Add;
    job.target = target;
    job.portMap = info;
    job.keepIn = keepIn;
    job.savedRouter = router;
    startJob(std::move(job));
}

void VelmoraThread::addHeld(const Target& target, const vel::PortControlActions::AddRequest& request) {
    Job job;
    job.operation = AddHeld;
    job.target = target;
    job.request = request;
    startJob(std::move(job));
}

void VelmoraThread::deleteMaps(const Target& target, const vel::Array<vel::UPnPRouter::PortMapInfo>& records,
                               const std::vector<vel::HeldEntry>& held) {
    Job job;
    job.operation = Delete;
    job.target = target;
    job.records = records;
    job.held = held;
    startJob(std::move(job));
}

void VelmoraThread::restore(const Target& target, const std::vector<vel::SavedMapping>& entries) {
    Job job;
    job.operation = Restore;
    job.target = target;
    job.entries = entries;
    startJob(std::move(job));
}

void VelmoraThread::openPinhole(const Target& target, const vel::PortControlActions::AddRequest& request) {
    Job job;
    job.operation = OpenPinhole;
    job.target = target;
    job.request = request;
    startJob(std::move(job));
}

// Reads job_ by reference without a copy; this holds only because startJob waits before assigning
// the next job.
void VelmoraThread::run() {
    const Job& job = job_;
    switch (job.operation) {
    case List:
        runList(job);
        break;
    case Add:
        runAdd(job);
        break;
    case AddHeld:
        // Over PCP or NAT-PMP the result goes out through the same signal as a UPnP add; the
        // receiver tells them apart by heldAdded and heldFailure.
        emit portMapAdded(addHeld(job));
        break;
    case Delete:
        runDelete(job);
        break;
    case Restore: {
        std::vector<vel::Restored> restored;
        // Without a router the signal still fires with an empty vector, so the window always
        // learns that the restore ended.
        if (job.target.router)
            restored = vel::restore(*job.target.router, job.entries);
        emit portMapsRestored(restored);
        break;
    }
    case OpenPinhole:
        emit pinholeOpened(openPinhole(job));
        break;
    // Emits no signal at all.
    case None:
        break;
    }
}

// Handles three cases. With a PCP or NAT-PMP gateway only held entries are listed and maps stays
// empty. With a UPnP router the listing comes first and its pinholes follow. With neither, an
// empty listing is emitted.
void VelmoraThread::runList(const Job& job) {
    vel::Array<vel::UPnPRouter::PortMapInfo> maps;
    Listing out;
    vel::UPnPRouter* router = job.target.router.get();
    if (job.target.portControl) {
        listHeld(job.target, out);
    } else if (router) {
        router->getPortMaps(maps);
        out.failure = router->lastFailure();
        out.routerLocalIP = vel::str(router->getLocalIP());
        // A router that answered no part of its listing is not waited on once more.
        if (job.askAddress && !out.failure) {
            out.addressAsked = true;
            const vel::String address = router->getExternalIPAddress();
            out.externalAddress = vel::str(address);
            // An empty address counts as answered only when the router reported no failure. For
            // example, an empty address together with a failure leaves addressAnswered false, so
            // the question can be asked again later.
            out.addressAnswered = !address.isEmpty() || !router->lastFailure();
        }
        // Connections are named only when the router offers more than one. Dead ones are all
        // listed, and only the first live match of the chosen service is kept.
        if (router->connectionServices().count() > 1) {
            for (const vel::UPnPRouter::Connection& c : router->connections()) {
                const std::string name =
                    vel::str(c.service->serviceType) + " " + vel::str(c.service->controlURL);
                if (c.dead)
                    out.deadConnections.push_back(name);
                else if (out.chosenConnection.empty() && c.service == router->chosenConnection())
                    out.chosenConnection = name;
            }
        }
        // The local view is read once and shared by every row. Findings are pushed in the order of
        // maps, so findings[i] belongs to row i.
        const vel::LocalView view = vel::LocalView::read();
        for (const vel::UPnPRouter::PortMapInfo& info : maps)
            out.findings.push_back(vel::Reachability::mappingFindings(info, out.routerLocalIP, view));
        listHeld(job.target, out);
    }
    emit portMapsExtracted(maps, out);
}

// With no router the window still receives an Added, with its defaults.
void VelmoraThread::runAdd(const Job& job) {
    Added out;
    vel::UPnPRouter* router = job.target.router.get();
    if (router) {
        const vel::UPnPRouter::PortMapInfo* added = nullptr;
        out.routerLocalIP = vel::str(router->getLocalIP());
        if (job.keepIn) {
            // The saved set is checked before the router is touched, and the add is withdrawn when
            // the set cannot be written after all: nothing stays added that is not kept.
            const vel::KeptAdd keeping(*job.keepIn);
            const vel::SavedMapping entry =
                vel::savedEntryFor(job.savedRouter, vel::PortMapping::fromInfo(job.portMap), out.routerLocalIP);
            vel::KeptAdd::Outcome outcome = keeping.add(*router, job.portMap, entry);
            Keeping kept;
            kept.problem = outcome.problem;
            kept.path = keeping.set().path();
            kept.withdrawn = outcome.withdrawn;
            kept.leftAdded = outcome.leftAdded;
            kept.recordError = std::move(outcome.recordError);
            out.keeping = std::move(kept);
            added = outcome.added;
            // When the saved set had a problem, failure stays empty and the trouble is reported
            // only through keeping.
            if (!outcome.problem)
                out.failure = outcome.failure;
        } else {
            added = router->addPortMap(job.portMap);
            out.failure = router->lastFailure();
        }
        // The lease and the reachability findings exist only when a mapping actually came back
        // from the add.
        if (added) {
            out.lease = router->lastAdd();
            out.findings = vel::Reachability::checkAdded(*router, *added);
        }
        // Added or refused, the router's connection may say why; a router that did not answer is
        // not waited on twice more.
        out.routerChecked = vel::Reachability::answered(out.failure);
        out.routerFindings = vel::Reachability::checkAnsweredRouter(*router, out.failure);
    }
    emit portMapAdded(out);
}

void VelmoraThread::runDelete(const Job& job) {
    // An empty request emits nothing, not even the completion signal.
    if (job.records.count() == 0 && job.held.empty())
        return;
    Deleted out;
    // With a gateway chosen, the UPnP records reach no router, but each one still gets its
    // progress signal.
    vel::UPnPRouter* router = job.target.portControl ? nullptr : job.target.router.get();
    for (const vel::UPnPRouter::PortMapInfo& record : job.records) {
        // Progress is announced before the attempt, so the row is marked even if the delete then
        // fails.
        emit portMapDeleted(record);
        if (router) {
            router->deletePortMap(record);
            // lastFailure is read straight after each delete, so each failure stays paired with
            // its own record.
            if (router->lastFailure())
                out.failures.emplace_back(record, router->lastFailure());
        }
    }
    for (const vel::HeldEntry& entry : job.held) {
        emit portMapDeleted(infoOf(entry));
        HeldFailure failure;
        // Collects a failure only when deleteHeld set one; record notes gather in heldNotes
        // whatever the outcome.
        deleteHeld(job.target, entry, failure, out.heldNotes);
        if (failure)
            out.heldFailures.emplace_back(entry, failure);
    }
    emit PortMapDeleteComplete(out);
}

void VelmoraThread::listHeld(const Target& target, Listing& out) {
    // The pinhole route, the stable IPv6 address and the local address are filled in before the
    // record is read, so they arrive even when there is no record or it fails to load.
    const vel::PinholeTarget pinholes = pinholeTarget(target);
    if (pinholes.firewall)
        out.pinholeVia.kind = PinholeVia::upnp;
    else if (pinholes.portControl)
        out.pinholeVia = {PinholeVia::portControl, pinholes.portControl->address.text()};
    const auto v6 = vel::stableGlobalIPv6();
    out.stableIPv6 = v6 ? v6->text() : std::string();
    if (target.portControl)
        if (auto local = vel::localAddressTowards(target.portControl->address))
            out.localAddress = local->text();
    if (target.heldPath.empty())
        return;
    std::vector<vel::HeldEntry> all;
    // When loading fails, held stays empty and the reason is left in heldError.
    if (!vel::HeldRecord(target.heldPath).load(all, out.heldError))
        return;
    const std::string gatewayId = target.portControl ? target.portControl->id() : std::string();
    for (vel::HeldEntry& e : all) {
        // An entry is kept if it belongs to the chosen gateway (any kind), or if it is a pinhole
        // of the current pinhole target. At a UPnP router gatewayId is empty, so only that
        // router's pinholes match.
        const bool here = !gatewayId.empty() && e.gateway == gatewayId;
        const bool pinhole = e.kind == vel::HeldEntry::Kind::pinhole && pinholes && e.gateway == pinholes.id();
        if (here || pinhole)
            out.held.push_back(std::move(e));
    }
}

VelmoraThread::Added VelmoraThread::addHeld(const Job& job) {
    Added out;
    // Without a gateway no request is sent; only noGateway is reported.
    if (!job.target.portControl) {
        out.heldFailure.noGateway = true;
        return out;
    }
    vel::PortControlActions actions(*job.target.portControl, job.target.heldPath);
    vel::PortControlActions::Outcome result = actions.add(job.request);
    out.heldFailure.portControl = result.failure;
    out.heldFailure.record = result.recordError;
    out.offeredPort = result.offeredPort;
    // offeredPort is passed on whatever the outcome, while the entry is passed on only when the
    // add succeeded.
    if (result.ok())
        out.heldAdded = result.entry;
    return out;
}

VelmoraThread::Added VelmoraThread::openPinhole(const Job& job) {
    Added out;
    const vel::PinholeTarget target = pinholeTarget(job.target);
    const vel::PortControlActions::AddRequest& asked = job.request;
    // Both a pinhole target and an internal address are needed; without either nothing is sent.
    if (!target || !asked.internalAddress) {
        out.heldFailure.noGateway = true;
        return out;
    }
    vel::PinholeActions::Request request;
    request.protocol = asked.protocol;
    // The pinhole is opened on the internal port, and the asked lifetime becomes its lease.
    request.port = asked.internalPort;
    request.internalAddress = *asked.internalAddress;
    request.lease = asked.lifetime;
    request.keep = asked.keep;
    request.description = asked.description;
    vel::PinholeActions::Outcome result = vel::PinholeActions(target, job.target.heldPath).open(request);
    out.heldFailure.upnp = result.upnp;
    out.heldFailure.portControl = result.portControl;
    out.heldFailure.record = result.recordError;
    if (result.ok())
        out.heldAdded = result.entry;
    return out;
}

void VelmoraThread::deleteHeld(const Target& target, const vel::HeldEntry& entry, HeldFailure& failure,
                               std::vector<std::string>& notes) {
    if (entry.via == vel::GatewayProtocol::upnp) {
        // Only the router that holds it can close it.
        vel::PinholeTarget pinholes = pinholeTarget(target);
        // The entry's gateway id must match the current firewall's id; otherwise noGateway is
        // reported and nothing is sent.
        if (!pinholes.firewall || pinholes.id() != entry.gateway) {
            failure.noGateway = true;
            return;
        }
        vel::PinholeActions::Outcome out = vel::PinholeActions(pinholes, target.heldPath).close(entry);
        failure.upnp = out.upnp;
        // A record error becomes a note only when the router did close the pinhole.
        if (!out.upnp && !out.recordError.empty())
            notes.push_back(out.recordError);
        return;
    }
    // The gateway's address is recovered from the entry's own id, so an entry can be removed even
    // when its gateway is not the current target; an id that gives no address ends in noGateway.
    const auto address = vel::portControlAddressOf(entry.gateway);
    if (!address) {
        failure.noGateway = true;
        return;
    }
    vel::PortControlGateway gateway;
    gateway.address = *address;
    gateway.protocol = vel::portControlProtocolOf(entry.via);
    vel::PortControlActions actions(gateway, target.heldPath);
    vel::PortControlActions::Outcome out = actions.remove(entry.kind, entry.protocol, entry.externalPort);
    // A refusal from the gateway is the failure. Without a refusal but with no entry returned, the
    // record error counts as the failure. With an entry, a record error is only a note.
    if (out.failure)
        failure.portControl = out.failure;
    else if (!out.entry)
        failure.record = out.recordError;
    else if (!out.recordError.empty())
        notes.push_back(out.recordError);
}
