// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "check/Finding.h"
#include "keep/HeldRecord.h"
#include "keep/PinholeActions.h"
#include "keep/PortControlGateway.h"
#include "keep/SavedListing.h"
#include "upnp/UPnPRouter.h"

#include <QMetaType>
#include <QThread>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs one port-mapping operation against one router, or against a PCP or NAT-PMP gateway when
// one is set. The setters are for the GUI thread while the thread is not running; results leave
// only through the signals.
class VelmoraThread : public QThread {
    Q_OBJECT

public:
    enum Operation { None = 0, List = 1, Add = 2, Delete = 3, Restore = 4, OpenPinhole = 5 };

    // Why an action on an entry of the held record did not succeed; empty after a success.
    struct HeldFailure {
        vel::UPnPFailure upnp;               // the UPnP gateway's IPv6 firewall service
        vel::PortControlFailure portControl; // the PCP or NAT-PMP gateway
        std::string record;                  // the held record could not be read or written
        bool noGateway = false;              // no gateway to send it to (see pinholeVia())
        explicit operator bool() const { return upnp || portControl || !record.empty() || noGateway; }
    };

    explicit VelmoraThread(QObject* parent);
    ~VelmoraThread() override;

    void setOperation(int op) { operation_ = op; }
    // Shared, so that a run the window no longer waits for still has its router.
    void setRouter(std::shared_ptr<vel::UPnPRouter> r) { router_ = std::move(r); }
    // List also asks the router for its external address (the window knows none yet).
    void setAskAddress(bool ask) { askAddress_ = ask; }
    void setPortMap(const vel::UPnPRouter::PortMapInfo& info) { newPortMap_ = info; }
    void setDeleteList(const vel::Array<vel::UPnPRouter::PortMapInfo>& records) { deleteList_ = records; }
    void setRestoreList(std::vector<vel::SavedMapping> entries) { restoreList_ = std::move(entries); }
    // With a gateway, List, Add and Delete work on it (and the router is not used): it keeps no
    // listing, so List reads what the held record says this computer made there.
    void setPortControl(const std::optional<vel::PortControlGateway>& gateway) { portControl_ = gateway; }
    // The held record; empty when there is none (nothing is then added over PCP or as a pinhole).
    void setHeldPath(std::string path) { heldPath_ = std::move(path); }
    // What Add sends to the PCP or NAT-PMP gateway, and what OpenPinhole opens.
    void setHeldRequest(const vel::PortControlActions::AddRequest& request) { heldRequest_ = request; }
    // Entries of the held record that Delete removes, after the records of setDeleteList.
    void setHeldDeleteList(std::vector<vel::HeldEntry> entries) { heldDeleteList_ = std::move(entries); }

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
    // After List with setAskAddress: the router's external address ("" none) and whether some
    // service answered the question (an empty address included); addressAsked() tells whether it
    // was asked. After List or Add on a UPnP router: this computer's address towards it ("" unknown).
    const std::string& externalAddress() const { return externalAddress_; }
    bool addressAnswered() const { return addressAnswered_; }
    bool addressAsked() const { return addressAsked_; }
    const std::string& routerLocalIP() const { return routerLocalIP_; }
    // How each re-add of the last restore ended, in order. Read like failure().
    const std::vector<vel::Restored>& restored() const { return restored_; }

    // After List: what the held record names at the target (over PCP: its mappings and the
    // pinholes of pinholeVia(); at a UPnP router: the pinholes of pinholeVia()), and why the record
    // could not be read (empty when it could). Read like failure().
    const std::vector<vel::HeldEntry>& held() const { return held_; }
    const std::string& heldError() const { return heldError_; }
    // Where a pinhole is opened: the UPnP router's IPv6 firewall service, PCP at `address`, or
    // nowhere (the router has no such service and there is no gateway to ask over PCP).
    struct PinholeVia {
        enum Kind { none, upnp, portControl };
        Kind kind = none;
        std::string address;
    };
    // After List: this computer's address towards the PCP or NAT-PMP gateway ("" unknown), its
    // stable global IPv6 address ("" none), and where a pinhole would be opened.
    const std::string& localAddress() const { return localAddress_; }
    const std::string& stableIPv6() const { return stableIPv6_; }
    const PinholeVia& pinholeVia() const { return pinholeVia_; }
    // After Add over PCP or OpenPinhole: what the gateway granted, or why not (heldFailure), and
    // another port the gateway offered instead (then withdrawn).
    const std::optional<vel::HeldEntry>& heldAdded() const { return heldAdded_; }
    const HeldFailure& heldFailure() const { return heldFailure_; }
    int offeredPort() const { return offeredPort_; }
    // After Delete: the held entries not removed, and notes on removed ones whose record entry
    // could not be dropped (English, from the library).
    using HeldDeleteFailure = std::pair<vel::HeldEntry, HeldFailure>;
    const std::vector<HeldDeleteFailure>& heldDeleteFailures() const { return heldDeleteFailures_; }
    const std::vector<std::string>& heldNotes() const { return heldNotes_; }

signals:
    // The listing, by value: the receiver's own copy, whatever the thread does next.
    void portMapsExtracted(const vel::Array<vel::UPnPRouter::PortMapInfo>& list);
    // The record about to be deleted.
    void portMapDeleted(const vel::UPnPRouter::PortMapInfo& info);
    void PortMapDeleteComplete();
    void portMapAdded();
    void portMapsRestored();
    void pinholeOpened();

protected:
    void run() override;

private:
    // Where pinholes go (see vel::choosePinholeTarget).
    vel::PinholeTarget pinholeTarget() const;
    void askAddress();
    void listHeld();
    void addHeld();
    void openPinhole();
    void deleteHeld(const vel::HeldEntry& entry, HeldFailure& failure);

    vel::Array<vel::UPnPRouter::PortMapInfo> portMaps_;
    vel::UPnPRouter::PortMapInfo newPortMap_;
    std::shared_ptr<vel::UPnPRouter> router_;
    int operation_ = None;
    bool askAddress_ = false;
    std::string externalAddress_;
    bool addressAnswered_ = false;
    bool addressAsked_ = false;
    std::string routerLocalIP_;
    vel::Array<vel::UPnPRouter::PortMapInfo> deleteList_;
    vel::UPnPFailure failure_;
    std::vector<DeleteFailure> deleteFailures_;
    std::vector<std::vector<vel::Finding>> listFindings_;
    std::vector<vel::Finding> addFindings_;
    std::vector<vel::Finding> routerFindings_;
    bool routerChecked_ = false;
    std::vector<vel::SavedMapping> restoreList_;
    std::vector<vel::Restored> restored_;

    std::optional<vel::PortControlGateway> portControl_;
    std::string heldPath_;
    vel::PortControlActions::AddRequest heldRequest_;
    std::vector<vel::HeldEntry> heldDeleteList_;
    std::vector<vel::HeldEntry> held_;
    std::string heldError_;
    std::string localAddress_;
    std::string stableIPv6_;
    PinholeVia pinholeVia_;
    std::optional<vel::HeldEntry> heldAdded_;
    HeldFailure heldFailure_;
    int offeredPort_ = 0;
    std::vector<HeldDeleteFailure> heldDeleteFailures_;
    std::vector<std::string> heldNotes_;
};
