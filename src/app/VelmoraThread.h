#pragma once

#include "base/Array.h"
#include "upnp/UPnPRouter.h"

#include <QMetaType>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

// Runs one port-mapping operation against one router. The setters are for the GUI thread
// while the thread is not running; results leave only through the signals.
class VelmoraThread : public QThread {
    Q_OBJECT

public:
    enum Operation { None = 0, List = 1, Add = 2, Delete = 3 };

    explicit VelmoraThread(QObject* parent);
    ~VelmoraThread() override;

    void setOperation(int op) { operation_ = op; }
    void setRouter(vel::UPnPRouter* r) { router_ = r; }
    void setPortMap(const vel::UPnPRouter::PortMapInfo& info) { newPortMap_ = info; }
    void setDeleteList(const vel::Array<vel::UPnPRouter::PortMapInfo>& records) { deleteList_ = records; }

    // How the last list or add ended, and the records the last delete could not remove. Read
    // like the listing: after the run's final signal, before the next start.
    const vel::UPnPFailure& failure() const { return failure_; }
    using DeleteFailure = std::pair<vel::UPnPRouter::PortMapInfo, vel::UPnPFailure>;
    const std::vector<DeleteFailure>& deleteFailures() const { return deleteFailures_; }

signals:
    // Points to the thread's own list; the receiver copies it before the thread runs again.
    void portMapsExtracted(vel::Array<vel::UPnPRouter::PortMapInfo>* list);
    // A fresh copy of the record about to be deleted; the receiver deletes it.
    void portMapDeleted(vel::UPnPRouter::PortMapInfo* info);
    void PortMapDeleteComplete();
    void portMapAdded();

protected:
    void run() override;

private:
    std::unique_ptr<vel::Array<vel::UPnPRouter::PortMapInfo>> portMaps_;
    vel::UPnPRouter::PortMapInfo newPortMap_;
    vel::UPnPRouter* router_ = nullptr;
    int operation_ = None;
    vel::Array<vel::UPnPRouter::PortMapInfo> deleteList_;
    vel::UPnPFailure failure_;
    std::vector<DeleteFailure> deleteFailures_;
};
