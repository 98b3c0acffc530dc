#pragma once

#include "base/Array.h"

#include <QThread>

namespace vel {
class UPnPRouter;
}

// Searches the network for routers. The routers of a run pass to whoever reads them after
// finished(); a new run forgets them without deleting them.
class ScannerThread : public QThread {
    Q_OBJECT

public:
    // Length of one search, in seconds.
    static constexpr int searchSeconds = 5;

    explicit ScannerThread(QObject* parent);
    ~ScannerThread() override;

    // Read only between finished() and the next start().
    int routerCount() const { return routerCount_; }
    const vel::Array<vel::UPnPRouter*>& routers() const { return routers_; }

protected:
    void run() override;

private:
    int routerCount_ = 0;
    vel::Array<vel::UPnPRouter*> routers_;
};
