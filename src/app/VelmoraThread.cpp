// SPDX-License-Identifier: MIT
#include "VelmoraThread.h"

#include "check/Reachability.h"
#include "keep/KnownRouter.h"
#include "net/RouteTable.h"
#include "upnp/UPnPDevice.h"

namespace {

// The record entry as the delete's progress report shows a mapping.
vel::UPnPRouter::PortMapInfo infoOf(const vel::HeldEntry& e) {
    return vel::UPnPRouter::PortMapInfo(e.description.c_str(), e.remoteHost.c_str(), e.externalPort,
                                        e.internalClient.c_str(), e.internalPort, e.protocol, 0, true);
}

} // namespace

VelmoraThread::VelmoraThread(QObject* parent) : QThread(parent) {
    // The listing and a deleted record travel by value.
    qRegisterMetaType<vel::Array<vel::UPnPRouter::PortMapInfo>>();
    qRegisterMetaType<vel::UPnPRouter::PortMapInfo>();
}

VelmoraThread::~VelmoraThread() {
    wait();
}

void VelmoraThread::run() {
    failure_ = vel::UPnPFailure();
    switch (operation_) {
    case List:
        portMaps_.clear();
        listFindings_.clear();
        addressAsked_ = false;
        externalAddress_.clear();
        addressAnswered_ = false;
        routerLocalIP_.clear();
        if (portControl_) {
            listHeld();
        } else if (router_) {
            router_->getPortMaps(portMaps_);
            failure_ = router_->lastFailure();
            const std::string localIP = router_->getLocalIP().c_str();
            routerLocalIP_ = localIP;
            askAddress();
            const vel::LocalView view = vel::LocalView::read();
            for (const vel::UPnPRouter::PortMapInfo& info : portMaps_)
                listFindings_.push_back(vel::Reachability::mappingFindings(info, localIP, view));
            listHeld();
        }
        emit portMapsExtracted(portMaps_);
        break;
    case Add:
        addFindings_.clear();
        routerFindings_.clear();
        routerChecked_ = false;
        if (portControl_) {
            addHeld();
        } else if (router_) {
            const vel::UPnPRouter::PortMapInfo* added = router_->addPortMap(newPortMap_);
            failure_ = router_->lastFailure();
            routerLocalIP_ = router_->getLocalIP().c_str();
            if (added)
                addFindings_ = vel::Reachability::checkAdded(*router_, *added);
            // Added or refused, the router's connection may say why; a gateway that did not
            // answer the add is not kept waited on twice more.
            routerChecked_ = !failure_ || failure_.kind == vel::UPnPFailure::fault;
            if (routerChecked_)
                routerFindings_ = vel::Reachability::checkRouter(*router_, true);
        }
        emit portMapAdded();
        break;
    case Delete:
        if (deleteList_.count() == 0 && heldDeleteList_.empty())
            return;
        deleteFailures_.clear();
        heldDeleteFailures_.clear();
        heldNotes_.clear();
        for (const vel::UPnPRouter::PortMapInfo& record : deleteList_) {
            emit portMapDeleted(record);
            if (router_ && !portControl_) {
                router_->deletePortMap(record);
                if (router_->lastFailure())
                    deleteFailures_.emplace_back(record, router_->lastFailure());
            }
        }
        for (const vel::HeldEntry& entry : heldDeleteList_) {
            emit portMapDeleted(infoOf(entry));
            HeldFailure failure;
            deleteHeld(entry, failure);
            if (failure)
                heldDeleteFailures_.emplace_back(entry, failure);
        }
        emit PortMapDeleteComplete();
        break;
    case Restore:
        restored_.clear();
        if (router_)
            restored_ = vel::restore(*router_, restoreList_);
        emit portMapsRestored();
        break;
    case OpenPinhole:
        openPinhole();
        emit pinholeOpened();
        break;
    default:
        break;
    }
}

void VelmoraThread::askAddress() {
    // A router that answered no part of its listing is not waited on once more.
    if (!askAddress_ || failure_)
        return;
    addressAsked_ = true;
    const vel::String address = router_->getExternalIPAddress();
    externalAddress_.assign(address.c_str(), static_cast<std::size_t>(address.length()));
    addressAnswered_ = !address.isEmpty() || !router_->lastFailure();
}

vel::PinholeTarget VelmoraThread::pinholeTarget() const {
    // With a PCP gateway chosen the router is not the window's.
    return vel::choosePinholeTarget(portControl_ ? nullptr : router_.get(), portControl_);
}

void VelmoraThread::listHeld() {
    held_.clear();
    heldError_.clear();
    localAddress_.clear();
    const vel::PinholeTarget target = pinholeTarget();
    pinholeVia_ = PinholeVia();
    if (target.firewall)
        pinholeVia_.kind = PinholeVia::upnp;
    else if (target.portControl)
        pinholeVia_ = {PinholeVia::portControl, target.portControl->address.text()};
    const auto v6 = vel::stableGlobalIPv6();
    stableIPv6_ = v6 ? v6->text() : std::string();
    if (portControl_)
        if (auto local = vel::localAddressTowards(portControl_->address))
            localAddress_ = local->text();
    if (heldPath_.empty())
        return;
    std::vector<vel::HeldEntry> all;
    if (!vel::HeldRecord(heldPath_).load(all, heldError_))
        return;
    const std::string gatewayId = portControl_ ? portControl_->id() : std::string();
    for (vel::HeldEntry& e : all) {
        const bool here = !gatewayId.empty() && e.gateway == gatewayId;
        const bool pinhole =
            e.kind == vel::HeldEntry::Kind::pinhole && target && e.gateway == target.id();
        if (here || pinhole)
            held_.push_back(std::move(e));
    }
}

void VelmoraThread::addHeld() {
    heldAdded_.reset();
    heldFailure_ = HeldFailure();
    offeredPort_ = 0;
    vel::PortControlActions actions(*portControl_, heldPath_);
    vel::PortControlActions::Outcome out = actions.add(heldRequest_);
    heldFailure_.portControl = out.failure;
    heldFailure_.record = out.recordError;
    offeredPort_ = out.offeredPort;
    if (out.ok())
        heldAdded_ = out.entry;
}

void VelmoraThread::openPinhole() {
    heldAdded_.reset();
    heldFailure_ = HeldFailure();
    offeredPort_ = 0;
    const vel::PinholeTarget target = pinholeTarget();
    const vel::PortControlActions::AddRequest& asked = heldRequest_;
    if (!target || !asked.internalAddress) {
        heldFailure_.noGateway = true;
        return;
    }
    vel::PinholeActions::Request request;
    request.protocol = asked.protocol;
    request.port = asked.internalPort;
    request.internalAddress = *asked.internalAddress;
    request.lease = asked.lifetime;
    request.keep = asked.keep;
    request.description = asked.description;
    vel::PinholeActions::Outcome out = vel::PinholeActions(target, heldPath_).open(request);
    heldFailure_.upnp = out.upnp;
    heldFailure_.portControl = out.portControl;
    heldFailure_.record = out.recordError;
    if (out.ok())
        heldAdded_ = out.entry;
}

void VelmoraThread::deleteHeld(const vel::HeldEntry& entry, HeldFailure& failure) {
    if (entry.via == "UPnP") {
        // Only the router that holds it can close it.
        vel::PinholeTarget target = pinholeTarget();
        if (!target.firewall || target.id() != entry.gateway) {
            failure.noGateway = true;
            return;
        }
        vel::PinholeActions::Outcome out = vel::PinholeActions(target, heldPath_).close(entry);
        failure.upnp = out.upnp;
        if (!out.upnp && !out.recordError.empty())
            heldNotes_.push_back(out.recordError);
        return;
    }
    const auto address = vel::portControlAddressOf(entry.gateway);
    if (!address) {
        failure.noGateway = true;
        return;
    }
    vel::PortControlGateway gateway;
    gateway.address = *address;
    gateway.protocol =
        entry.via == "NAT-PMP" ? vel::PortControlProtocol::natPmp : vel::PortControlProtocol::pcp;
    vel::PortControlActions actions(gateway, heldPath_);
    vel::PortControlActions::Outcome out = actions.remove(entry.kind, entry.protocol, entry.externalPort);
    if (out.failure)
        failure.portControl = out.failure;
    else if (!out.entry)
        failure.record = out.recordError;
    else if (!out.recordError.empty())
        heldNotes_.push_back(out.recordError);
}
