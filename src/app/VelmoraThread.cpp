#include "VelmoraThread.h"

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
        if (router_) {
            router_->getPortMaps(*portMaps_);
            failure_ = router_->lastFailure();
        }
        emit portMapsExtracted(portMaps_.get());
        break;
    case Add:
        if (router_) {
            router_->addPortMap(newPortMap_);
            failure_ = router_->lastFailure();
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
    default:
        break;
    }
}
