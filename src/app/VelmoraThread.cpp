// SPDX-License-Identifier: MIT
#include "VelmoraThread.h"

#include "check/Reachability.h"

VelmoraThread::VelmoraThread(QObject* parent)
    : QThread(parent), portMaps_(std::make_unique<vel::Array<vel::UPnPRouter::PortMapInfo>>()) {
    // The signals carry plain pointers across threads.
    qRegisterMetaType<vel::Array<vel::UPnPRouter::PortMapInfo>*>();
    qRegisterMetaType<vel::UPnPRouter::PortMapInfo*>();
}

VelmoraThread::~VelmoraThread() {
    wait();
}

void VelmoraThread::run() {
    failure_ = vel::UPnPFailure();
    switch (operation_) {
    case List:
        portMaps_->clear();
        listFindings_.clear();
        if (router_) {
            router_->getPortMaps(*portMaps_);
            failure_ = router_->lastFailure();
            const std::string localIP = router_->getLocalIP().c_str();
            const vel::LocalView view = vel::LocalView::read();
            for (const vel::UPnPRouter::PortMapInfo& info : *portMaps_)
                listFindings_.push_back(vel::Reachability::mappingFindings(info, localIP, view));
        }
        emit portMapsExtracted(portMaps_.get());
        break;
    case Add:
        addFindings_.clear();
        routerFindings_.clear();
        routerChecked_ = false;
        if (router_) {
            const vel::UPnPRouter::PortMapInfo* added = router_->addPortMap(newPortMap_);
            failure_ = router_->lastFailure();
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
        if (deleteList_.count() == 0)
            return;
        deleteFailures_.clear();
        for (const vel::UPnPRouter::PortMapInfo& record : deleteList_) {
            emit portMapDeleted(new vel::UPnPRouter::PortMapInfo(record));
            if (router_) {
                router_->deletePortMap(record);
                if (router_->lastFailure())
                    deleteFailures_.emplace_back(record, router_->lastFailure());
            }
        }
        emit PortMapDeleteComplete();
        break;
    case Restore:
        restored_.clear();
        if (router_)
            restored_ = vel::restore(*router_, restoreList_);
        emit portMapsRestored();
        break;
    default:
        break;
    }
}
