// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "keep/PortControlGateway.h"
#include "upnp/SearchOptions.h"

#include <QMetaType>
#include <QThread>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel {
class UPnPRouter;
}

// Searches the network for routers, and beside the search probes the default gateway for a PCP
// or NAT-PMP server within the same time; then asks every router found for its external address,
// so that the window never waits on a router. A router that is slow to answer does not hold up the
// search's report: searched() comes once every router answered or addressWaitMs passed, and each
// later answer follows alone through addressAnswered() before the run ends. The routers of a run are
// shared with whoever takes them after searched(); a new run lets go of its own references.
class ScannerThread : public QThread {
    Q_OBJECT

public:
    // Length of one search, in seconds.
    static constexpr int searchSeconds = 5;
    // How long the search's report waits for the routers' external addresses after the search.
    static constexpr int addressWaitMs = 2000;

    explicit ScannerThread(QObject* parent);
    ~ScannerThread() override;

    // The options of the next run; set only while no run is going.
    void setOptions(const vel::SearchOptions& options) { options_ = options; }

    // What a router answered when asked for its external address.
    struct ExternalAddress {
        std::string text;      // "" when it gave none
        bool answered = false; // some connection service answered (an empty address included)
    };

    // Read only between searched() and the next start(); the run may still be waiting for late
    // answers then, but it no longer changes these.
    int routerCount() const { return routerCount_; }
    const vel::Array<vel::UPnPRouter*>& routers() const { return routers_; }
    // The same routers, owned, in the same order.
    const std::vector<std::shared_ptr<vel::UPnPRouter>>& found() const { return found_; }
    // The external address of each router, in the same order, as far as it was known when the
    // search was reported; a router still asked has an unanswered entry.
    const std::vector<ExternalAddress>& externalAddresses() const { return addresses_; }
    // The search itself failed (its socket could not send or receive), as opposed to a search
    // that ran and found nothing; searchError() is then the system's error code, 0 when unknown.
    bool searchFailed() const { return searchFailed_; }
    int searchError() const { return searchError_; }
    // The PCP or NAT-PMP server at the default gateway, when one answered the probe; otherwise
    // portControlFailure() says why not. Read like routers().
    const std::optional<vel::PortControlGateway>& portControl() const { return portControl_; }
    const vel::PortControlFailure& portControlFailure() const { return portControlFailure_; }

signals:
    // The search's end: its routers and the addresses known so far can be read.
    void searched();
    // A router answered its external-address question after searched().
    void addressAnswered(const std::shared_ptr<vel::UPnPRouter>& router, const ScannerThread::ExternalAddress& address);

protected:
    void run() override;

    vel::SearchOptions options_;
    int routerCount_ = 0;
    vel::Array<vel::UPnPRouter*> routers_;
    std::vector<std::shared_ptr<vel::UPnPRouter>> found_;
    std::vector<ExternalAddress> addresses_;
    bool searchFailed_ = false;
    int searchError_ = 0;
    std::optional<vel::PortControlGateway> portControl_;
    vel::PortControlFailure portControlFailure_;
};

Q_DECLARE_METATYPE(ScannerThread::ExternalAddress)
