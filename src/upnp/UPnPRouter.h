// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/Message.h"
#include "base/String.h"
#include "upnp/Departures.h"
#include "upnp/SearchOptions.h"
#include "upnp/UPnPFailure.h"

#include <memory>
#include <string>
#include <vector>

namespace vel {

class UPnPDevice;
class UPnPService;
class XmlNode;

// An Internet gateway device and the WAN connection services through which its port mappings
// are managed. No action raises: each catches the failures of every service on its own.
// A router has no lock; two actions on one router must not run at the same time.
class UPnPRouter {
public:
    // One port mapping as the router reports it. Apart from PortMapping because it is the record,
    // in the library's String, that the router returns and the window's table holds.
    struct PortMapInfo {
        PortMapInfo() = default;
        PortMapInfo(const char* description, const char* remoteHost, int externalPort,
                    const char* internalClient, int internalPort, int protocol, int leaseDuration,
                    bool enabled);

        // "TCP" for protocol 0, "UDP" for any other value.
        String protocolName() const;

        String remoteHost; // empty for any remote host
        int externalPort = 0;
        String internalClient;
        int internalPort = 0;
        int protocol = 0; // 0 = TCP, 1 = UDP
        int leaseDuration = 0;
        bool enabled = false;
        String description;
    };

    // A listing reads at most this many entries from one service.
    static constexpr int maxPortMapIndex = 65536;
    // A listing of one service ends after this many replies in a row that repeat entries the
    // same service already gave (a gateway that answers every index with old entries).
    static constexpr int maxRepeatedEntries = 32;
    // The longest lease a WANIPConnection:2 service grants, in seconds (one week).
    static constexpr int maxV2Lease = 604800;
    // A GetListOfPortMappings listing of one protocol ends after this many requests.
    static constexpr int maxListRequests = 1024;

    // Takes over `device`, the root device of the description.
    explicit UPnPRouter(UPnPDevice* device);
    UPnPRouter(UPnPDevice* device, const SearchOptions& options);
    virtual ~UPnPRouter();
    UPnPRouter(const UPnPRouter&) = delete;
    UPnPRouter& operator=(const UPnPRouter&) = delete;

    // getLocalIP, then findConnectionServices. Called once, right after construction.
    void init();

    const String& friendlyName() const;

    // The local interface address towards the router; empty when it cannot be found.
    String getLocalIP();

    // Collects the WANIPConnection:1 and WANPPPConnection:1 services of the
    // WANDevice:1 / WANConnectionDevice:1 devices below the root; with the igd2 option also
    // WANIPConnection:2 and WANPPPConnection:2 services, and those of WANDevice:2 /
    // WANConnectionDevice:2 devices. A damaged description adds the services that its
    // forgiving reading found below a WAN connection device (UPnPDevice::salvaged) and the
    // tree did not give.
    void findConnectionServices();

    // True when the router has no connection service but the igd2 option would give it one
    // (a version 2 service, or a service below a version 2 device).
    bool needsIGD2() const { return needsIGD2_; }
    // Turns the igd2 option on for this router and collects its connection services again (no
    // request): for a caller that must use what the router offers, whatever the user chose.
    void useVersion2Services();

    // What the description tells beyond its connection services: why there is none, or
    // that it was damaged. Set by findConnectionServices.
    enum class DescriptionNote {
        none,             // whole, with connection services
        needsIGD2,        // only version 2 services, and the igd2 option is off
        tr064Only,        // only urn:dslforum-org: types: a TR-064 device
        damaged,          // not well-formed; the services read from what remains are used
        damagedNoService, // not well-formed, and no connection service could be read
        noService,        // whole, but without a WAN connection service
    };
    DescriptionNote descriptionNote() const { return note_; }
    // One sentence for people, English, without a capital or a full stop, for example
    // "it speaks only TR-064, which this program does not manage"; "" for none.
    static const char* noteText(DescriptionNote note);
    // A short fixed name for machine-readable output, for example "tr064-only"; "" for none.
    static const char* noteName(DescriptionNote note);
    // Why the router has no connection service to send to, as the command line and the window
    // both word it: it needs the IGD:2 option, it speaks only TR-064, its description is damaged
    // beyond reading one (the last two in noteText), or none of these (nothing more to say).
    enum class NoServiceReason { none, needsIGD2, tr064Only, damaged };
    NoServiceReason noServiceReason() const;
    const SearchOptions& options() const { return options_; }

    // The external address of the connection services, joined by ","; cached once non-empty.
    // Every service is asked; where one answers a usable address (not empty, not 0.0.0.0),
    // those that answer none are dead (connections()) and give no address here.
    String getExternalIPAddress();

    // One connection service as the router's answers showed it.
    struct Connection {
        UPnPService* service = nullptr; // points into the device tree
        bool answered = false;          // GetExternalIPAddress answered
        String externalIP;              // as answered
        bool dead = false;              // no usable address while another connection has one
    };
    // The connection services in description order; filled by getExternalIPAddress.
    const std::vector<Connection>& connections() const { return connections_; }
    // The connection every command asks first: the first that is not dead; null without one.
    UPnPService* chosenConnection() const;
    // Whether `service` is known to be dead (see Connection).
    bool isDead(const UPnPService* service) const;

    // Sends AddPortMapping to every connection service that is not dead. Returns the record kept
    // in createdMaps() (owned by the router), or null when no service accepted it or the local
    // address is unknown. A WANIPConnection:2 service that refuses a lease of 0 (unlimited) with
    // fault 402 or 501 is asked once more with maxV2Lease. A service that refuses a lease with 725
    // OnlyPermanentLeasesSupported is asked once more with 0; one that refuses a lease with 402
    // once more with the other form (0 for a number, fallbackLease for 0). An accepted add is
    // read back (GetSpecificPortMappingEntry): the record then holds the lease the router
    // granted, and lastAdd() tells what happened. A 501 whose port another host holds in the
    // router's listing fails as the conflict it is (718, with sentCode 501).
    PortMapInfo* addPortMap(const char* description, const char* remoteHost, int externalPort,
                            const char* internalClient, int internalPort, int protocol, int leaseDuration,
                            bool enabled);
    PortMapInfo* addPortMap(const PortMapInfo& info);

    // Sends DeletePortMapping for the record's remote host, external port and protocol to every
    // connection service, then reads it back: a router that still lists it fails with stillListed.
    void deletePortMap(const PortMapInfo& info);

    // The lease asked for a lease of 0 from a router that refuses 0 with 402 (one day).
    static constexpr int fallbackLease = 86400;
    // A lease read back at most this many seconds below the one asked is the one asked (it runs).
    static constexpr int leaseSlack = 5;

    // How the last accepted addPortMap went beyond its success.
    struct AddReport {
        enum Fallback {
            none,
            permanentOnly, // 725: added with lease 0
            otherForm,     // 402: added with the other form of lease
        };
        int leaseAsked = 0;
        int leaseSent = 0;    // the lease of the request the router accepted
        int leaseGranted = 0; // read back when the router listed it, else leaseSent
        Fallback fallback = none;
        bool readBack = false; // the router was asked for the entry after the add
        bool listed = false;   // and answered with it: `held` is its entry
        PortMapInfo held;
        UPnPFailure readBackFailure; // why it did not, when it was asked
    };
    const AddReport& lastAdd() const { return lastAdd_; }
    // What a user is told about the lease of an accepted add, when it is not the one asked
    // ("this router grants only permanent mappings", ...); empty otherwise. Context "UPnPRouter".
    static Message leaseNote(const AddReport& report);

    // Departures from the standard that this router showed so far (search, description, actions).
    Departures& departures() { return departures_; }
    const Departures& departures() const { return departures_; }

    // How the search heard of the router; empty with a known description location.
    struct Heard {
        String searchTarget;     // the ST of the answer (or the NT of the NOTIFY) first taken
        bool reply = false;      // it answered a search for a gateway type
        bool rootDevice = false; // it answered the search for upnp:rootdevice
        bool notify = false;     // a NOTIFY ssdp:alive of it was heard during the search
    };
    const Heard& heard() const { return heard_; }
    void setHeard(const Heard& heard) { heard_ = heard; }

    // Replaces `list` by the mappings of all connection services, without duplicates, in the
    // order first read. A WANIPConnection:2 service is listed with GetListOfPortMappings, TCP
    // before UDP, each by ascending external port; when it refuses that action, by index.
    void getPortMaps(Array<PortMapInfo>& list);
    // The action the last getPortMaps listed the first connection service with
    // ("GetListOfPortMappings" or "GetGenericPortMappingEntry"); empty before one.
    const std::string& listingMethod() const { return listingMethod_; }

    // What GetStatusInfo answered.
    struct StatusInfo {
        String connectionStatus; // "Connected", "Disconnected", "Connecting", ...
        String lastConnectionError;
        int uptime = 0; // seconds
    };

    // Asks the connection services for their status, in order, until one answers; `status` then
    // holds its answer. False when none answered; `failure` (when given) then says why.
    // lastFailure() is left as it was.
    // The chosen connection is asked first (see connections()).
    bool getStatusInfo(StatusInfo& status, UPnPFailure* failure = nullptr);
    // Asks one connection service for its status.
    bool getStatusInfo(UPnPService& service, StatusInfo& status, UPnPFailure* failure = nullptr);

    // Asks the connection services for the mapping of `key`'s remote host, external port and
    // protocol (GetSpecificPortMappingEntry), in order, until one holds it; `entry` then holds
    // the key and that service's values. False when none holds it or none answered; `failure`
    // (when given) then says why (a fault 714 NoSuchEntryInArray: the gateway holds no such
    // mapping). lastFailure() is left as it was.
    bool getSpecificPortMapEntry(const PortMapInfo& key, PortMapInfo& entry, UPnPFailure* failure = nullptr);

    // Fills `info` from the out-arguments of a GetGenericPortMappingEntry reply. With `take`,
    // `out` is rewritten or dropped afterwards and its values are moved out.
    static void readPortMapInfo(PortMapInfo& info, const XmlNode& out, bool take = false);

    // Appends the entries of a NewPortListing document (a PortMappingList) to `list`, in
    // document order. False, with `list` unchanged, when the text is not such a document or
    // not all of it could be read: an entry that lacks a field or holds an invalid one, an
    // entry start the reader did not see as one, a document cut off.
    static bool readPortListing(const char* listing, Array<PortMapInfo>& list);

    // How the last addPortMap / deletePortMap / getPortMaps / getExternalIPAddress ended.
    // addPortMap, deletePortMap: none when some service accepted it, else the failure of the
    // services (a fault preferred over a transport failure). getPortMaps: none when at least one
    // service answered (a fault, such as 713 at index 0, is an answer), else why none did.
    // getExternalIPAddress: none when some service answered or the address was cached.
    const UPnPFailure& lastFailure() const { return lastFailure_; }

    UPnPDevice* device() const { return device_.get(); }
    const Array<UPnPService*>& connectionServices() const { return connectionServices_; }
    // One record per successful addPortMap, in order.
    const Array<std::unique_ptr<PortMapInfo>>& createdMaps() const { return createdMaps_; }
    // Keeps at most `limit` records in createdMaps(), dropping the oldest first (0, the default,
    // keeps every one). A program that adds and renews for months and never reads the list (the
    // keeper) sets 1: the record addPortMap returns stays valid until the next addPortMap.
    void setCreatedMapsLimit(int limit) { createdMapsLimit_ = limit < 0 ? 0 : limit; }

private:
    // Sends `action` with `args` to the connection services in order until one answers; true
    // with `out` holding that answer, else false with `failure` (when given) saying why.
    bool askFirst(const char* action, const XmlNode& args, XmlNode& out, UPnPFailure* failure);
    // The connection services in the order actions ask them: live ones before dead ones.
    Array<UPnPService*> askOrder() const;
    void readStatus(const XmlNode& out, StatusInfo& status);
    // After an add refused with 501: a conflict when another host holds the port.
    void readConflict(const PortMapInfo& key);

    SearchOptions options_;
    bool needsIGD2_ = false;
    DescriptionNote note_ = DescriptionNote::none;
    String externalIP_;
    String localIP_;
    std::unique_ptr<UPnPDevice> device_;
    Array<UPnPService*> connectionServices_; // point into the device tree
    Array<std::unique_ptr<PortMapInfo>> createdMaps_;
    int createdMapsLimit_ = 0;
    UPnPFailure lastFailure_;
    std::vector<Connection> connections_;
    AddReport lastAdd_;
    Departures departures_;
    Heard heard_;
    std::string listingMethod_;
};

// Searches the network for `seconds` seconds for InternetGatewayDevice:1 devices and appends one
// initialised router per device to `routers` (cleared first); the caller owns the routers.
// Returns their number. Raises when the search socket fails.
int findRouters(Array<UPnPRouter*>& routers, int seconds);
// The same with options. With igd2, InternetGatewayDevice:2 devices are found too, and a device
// found in both versions (one UDN) gives one router, made from its version 2 description.
int findRouters(Array<UPnPRouter*>& routers, int seconds, const SearchOptions& options);

} // namespace vel
