// SPDX-License-Identifier: MIT
#pragma once

#include "ScannerThread.h"
#include "keep/SavedMappings.h"
#include "upnp/SearchOptions.h"

#include <QMetaType>
#include <QThread>

#include <memory>
#include <string>

namespace vel {
class UPnPRouter;
}

// Reaches a router the window knew before at the description location it remembers, beside the
// search: one description fetch, and the router counts only when its UDN is the one remembered.
// Then it asks the router's external address, as the search asks every router it finds.
class KnownRouterThread : public QThread {
    Q_OBJECT

public:
    struct Opened {
        vel::SavedRouter known;                   // what was asked for
        std::shared_ptr<vel::UPnPRouter> router; // null when the location did not lead to it
        ScannerThread::ExternalAddress address;
    };

    explicit KnownRouterThread(QObject* parent);
    ~KnownRouterThread() override;

    // Starts reaching `known`; only while no run is going.
    void open(const vel::SavedRouter& known, const vel::SearchOptions& options);

signals:
    // The last act of a run.
    void opened(const KnownRouterThread::Opened& result);

protected:
    void run() override;

private:
    vel::SavedRouter known_;
    vel::SearchOptions options_;
};

Q_DECLARE_METATYPE(KnownRouterThread::Opened)
