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
    switch (operation_) {
    case List:
        portMaps_->clear();
        if (router_)
            router_->getPortMaps(*portMaps_);
        emit portMapsExtracted(portMaps_.get());
        break;
    case Add:
        if (router_)
            router_->addPortMap(newPortMap_);
        emit portMapAdded();
        break;
    case Delete:
        if (deleteList_.count() == 0)
            return;
        for (const vel::UPnPRouter::PortMapInfo& record : deleteList_) {
            emit portMapDeleted(new vel::UPnPRouter::PortMapInfo(record));
            if (router_)
                router_->deletePortMap(record);
        }
        emit PortMapDeleteComplete();
        break;
    default:
        break;
    }
}
