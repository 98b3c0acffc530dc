// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "check/Finding.h"
#include "keep/SavedListing.h"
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
    enum Operation { None = 0, List = 1, Add = 2, Delete = 3, Restore = 4 };

    explicit VelmoraThread(QObject* parent);
    ~VelmoraThread() override;

    void setOperation(int op) { operation_ = op; }
    void setRouter(vel::UPnPRouter* r) { router_ = r; }
    void setPortMap(const vel::UPnPRouter::PortMapInfo& info) { newPortMap_ = info; }
    void setDeleteList(const vel::Array<vel::UPnPRouter::PortMapInfo>& records) { deleteList_ = records; }
    void setRestoreList(std::vector<vel::SavedMapping> entries) { restoreList_ = std::move(entries); }

    // How the last list or add ended, and the records the last delete could not remove. Read
    // like the listing: after the run's final signal, before the next start.
    const vel::UPnPFailure& failure() const { return failure_; }
    using DeleteFailure = std::pair<vel::UPnPRouter::PortMapInfo, vel::UPnPFailure>;
    const std::vector<DeleteFailure>& deleteFailures() const { return deleteFailures_; }
    // The findings of each mapping of the last listing, in its order (this computer's own
    // tables only: no request to the gateway), and of the last add that the gateway accepted
    // (it is asked for the new entry). Read like failure().
    const std::vector<std::vector<vel::Finding>>& listFindings() const { return listFindings_; }
    const std::vector<vel::Finding>& addFindings() const { return addFindings_; }
    // The router's findings, asked after an add that the gateway answered (external address and
    // connection status); routerChecked() tells whether they were asked.
    const std::vector<vel::Finding>& routerFindings() const { return routerFindings_; }
    bool routerChecked() const { return routerChecked_; }
    // How each re-add of the last restore ended, in order. Read like failure().
    const std::vector<vel::Restored>& restored() const { return restored_; }

signals:
    // Points to the thread's own list; the receiver copies it before the thread runs again.
    void portMapsExtracted(vel::Array<vel::UPnPRouter::PortMapInfo>* list);
    // A fresh copy of the record about to be deleted; the receiver deletes it.
    void portMapDeleted(vel::UPnPRouter::PortMapInfo* info);
    void PortMapDeleteComplete();
    void portMapAdded();
    void portMapsRestored();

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
    std::vector<std::vector<vel::Finding>> listFindings_;
    std::vector<vel::Finding> addFindings_;
    std::vector<vel::Finding> routerFindings_;
    bool routerChecked_ = false;
    std::vector<vel::SavedMapping> restoreList_;
    std::vector<vel::Restored> restored_;
};
