// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "check/Finding.h"
#include "keep/HeldRecord.h"
#include "keep/PinholeActions.h"
#include "keep/PortControlGateway.h"
#include "keep/SavedListing.h"
#include "keep/SavedMappings.h"
#include "upnp/UPnPRouter.h"

#include <QMetaType>
#include <QThread>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs one job against one router, or against a PCP or NAT-PMP gateway: one call per job with
// all its inputs, and its results leave by value in the job's finishing signal, so nothing of a
// run is read from the thread afterwards. A call waits for the previous run to return (the
// window only calls once that run has reported its end).
class VelmoraThread : public QThread {
    Q_OBJECT

public:
    // Where a job goes: the router (shared, so that a run the window no longer waits for still
    // has it) or, when set, the PCP or NAT-PMP gateway (the router is then not used); and the
    // held record, empty when there is none (nothing is then added over PCP or as a pinhole).
    struct Target {
        std::shared_ptr<vel::UPnPRouter> router;
        std::optional<vel::PortControlGateway> portControl;
        std::string heldPath;
    };

    // Why an action on an entry of the held record did not succeed; empty after a success.
    struct HeldFailure {
        vel::UPnPFailure upnp;               // the UPnP gateway's IPv6 firewall service
        vel::PortControlFailure portControl; // the PCP or NAT-PMP gateway
        std::string record;                  // the held record could not be read or written
        bool noGateway = false;              // no gateway to send it to (see PinholeVia)
        explicit operator bool() const { return upnp || portControl || !record.empty() || noGateway; }
    };

    // Where a pinhole is opened: the UPnP router's IPv6 firewall service, PCP at `address`, or
    // nowhere (the router has no such service and there is no gateway to ask over PCP).
    struct PinholeVia {
        enum Kind { none, upnp, portControl };
        Kind kind = none;
        std::string address;
    };

    // What a listing learnt besides the rows themselves.
    struct Listing {
        vel::UPnPFailure failure;
        // The findings of each mapping, in the listing's order (this computer's own tables only:
        // no request to the gateway).
        std::vector<std::vector<vel::Finding>> findings;
        // Asked only when the window knew no address: the router's external address ("" none)
        // and whether some service answered the question (an empty address included).
        bool addressAsked = false;
        std::string externalAddress;
        bool addressAnswered = false;
        // This computer's address towards the UPnP router ("" unknown).
        std::string routerLocalIP;
        // Of a router with several connection services, once their addresses are known: the
        // one every action asks first, and the dead ones (service type and control URL).
        std::string chosenConnection;
        std::vector<std::string> deadConnections;
        // What the held record names at the target (over PCP: its mappings and the pinholes of
        // pinholeVia; at a UPnP router: the pinholes of pinholeVia), and why the record could not
        // be read (empty when it could).
        std::vector<vel::HeldEntry> held;
        std::string heldError;
        // This computer's address towards the PCP or NAT-PMP gateway ("" unknown), its stable
        // global IPv6 address ("" none), and where a pinhole would be opened.
        std::string localAddress;
        std::string stableIPv6;
        PinholeVia pinholeVia;
    };

    // How a mapping the user wants kept fared with the saved set (vel::KeptAdd).
    struct Keeping {
        vel::SavedMappingsProblem problem; // the set could not be read or written
        std::string path;                  // the set's file, for the problem's text
        bool withdrawn = false;            // added, not saved, deleted again
        bool leftAdded = false;            // added, not saved, and the delete failed
        std::string recordError;           // saved, but a keeper does not know this window added it
    };

    // How an add ended: on a UPnP router its failure and findings, over PCP (and for a
    // pinhole) what the gateway granted or why not.
    struct Added {
        vel::UPnPFailure failure;
        // The gateway's own entry for what it accepted (it is asked for it).
        std::vector<vel::Finding> findings;
        // The router's findings (external address, connection status), asked only when the
        // router answered the add (vel::Reachability::checkAnsweredRouter); routerChecked says
        // whether they were.
        std::vector<vel::Finding> routerFindings;
        bool routerChecked = false;
        std::string routerLocalIP;
        std::optional<Keeping> keeping; // only for an add to keep
        // The lease asked and granted on a UPnP router (read back), and how it came about.
        std::optional<vel::UPnPRouter::AddReport> lease;
        std::optional<vel::HeldEntry> heldAdded;
        HeldFailure heldFailure;
        int offeredPort = 0; // another port the gateway offered instead (then withdrawn)
    };

    using DeleteFailure = std::pair<vel::UPnPRouter::PortMapInfo, vel::UPnPFailure>;
    using HeldDeleteFailure = std::pair<vel::HeldEntry, HeldFailure>;
    // The records a delete could not remove, and notes on removed held entries whose record
    // entry could not be dropped (English, from the library).
    struct Deleted {
        std::vector<DeleteFailure> failures;
        std::vector<HeldDeleteFailure> heldFailures;
        std::vector<std::string> heldNotes;
    };

    explicit VelmoraThread(QObject* parent);
    ~VelmoraThread() override;

    // The router's mappings; with askAddress also its external address.
    void list(const Target& target, bool askAddress);
    // `info` on the UPnP router. With `keepIn`, the mapping is kept: the saved set is checked
    // before the router is touched, and saved after (vel::KeptAdd) under `router`'s name.
    void add(const Target& target, const vel::UPnPRouter::PortMapInfo& info,
             const std::optional<vel::SavedMappings>& keepIn = std::nullopt, const vel::SavedRouter& router = {});
    // A mapping on the PCP or NAT-PMP gateway.
    void addHeld(const Target& target, const vel::PortControlActions::AddRequest& request);
    // The records, then the held entries. Nothing at all reports nothing.
    void deleteMaps(const Target& target, const vel::Array<vel::UPnPRouter::PortMapInfo>& records,
                    const std::vector<vel::HeldEntry>& held = {});
    // Adds the saved entries again (vel::restore).
    void restore(const Target& target, const std::vector<vel::SavedMapping>& entries);
    void openPinhole(const Target& target, const vel::PortControlActions::AddRequest& request);

signals:
    // The listing, by value: the receiver's own copy, whatever the thread does next.
    void portMapsExtracted(const vel::Array<vel::UPnPRouter::PortMapInfo>& list,
                           const VelmoraThread::Listing& listing);
    // The record about to be deleted.
    void portMapDeleted(const vel::UPnPRouter::PortMapInfo& info);
    void PortMapDeleteComplete(const VelmoraThread::Deleted& deleted);
    void portMapAdded(const VelmoraThread::Added& added);
    void portMapsRestored(const std::vector<vel::Restored>& restored);
    void pinholeOpened(const VelmoraThread::Added& opened);

protected:
    void run() override;

private:
    enum Operation { None, List, Add, AddHeld, Delete, Restore, OpenPinhole };
    // One job's inputs, set by its call while no run is going on.
    struct Job {
        Operation operation = None;
        Target target;
        bool askAddress = false;
        vel::UPnPRouter::PortMapInfo portMap;
        std::optional<vel::SavedMappings> keepIn;
        vel::SavedRouter savedRouter;
        vel::PortControlActions::AddRequest request;
        vel::Array<vel::UPnPRouter::PortMapInfo> records;
        std::vector<vel::HeldEntry> held;
        std::vector<vel::SavedMapping> entries;
    };
    void startJob(Job job);

    void runList(const Job& job);
    void runAdd(const Job& job);
    void runDelete(const Job& job);
    static void listHeld(const Target& target, Listing& out);
    static Added addHeld(const Job& job);
    static Added openPinhole(const Job& job);
    static void deleteHeld(const Target& target, const vel::HeldEntry& entry, HeldFailure& failure,
                           std::vector<std::string>& notes);

    Job job_;
};

Q_DECLARE_METATYPE(VelmoraThread::Listing)
Q_DECLARE_METATYPE(VelmoraThread::Added)
Q_DECLARE_METATYPE(VelmoraThread::Deleted)
