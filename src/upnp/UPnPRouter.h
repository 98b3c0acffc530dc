// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/String.h"
#include "upnp/SearchOptions.h"
#include "upnp/UPnPFailure.h"

#include <memory>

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

    // The external address of every connection service, joined by ","; cached once non-empty.
    String getExternalIPAddress();

    // Sends AddPortMapping to every connection service. Returns the record kept in createdMaps()
    // (owned by the router), or null when no service accepted it or the local address is unknown.
    // A WANIPConnection:2 service that refuses a lease of 0 (unlimited) with fault 402 or 501 is
    // asked once more with maxV2Lease; the record then holds that lease.
    PortMapInfo* addPortMap(const char* description, const char* remoteHost, int externalPort,
                            const char* internalClient, int internalPort, int protocol, int leaseDuration,
                            bool enabled);
    PortMapInfo* addPortMap(const PortMapInfo& info);

    // Sends DeletePortMapping for the record's remote host, external port and protocol to every
    // connection service.
    void deletePortMap(const PortMapInfo& info);

    // Replaces `list` by the mappings of all connection services, without duplicates, in the
    // order first read. A WANIPConnection:2 service is listed with GetListOfPortMappings, TCP
    // before UDP, each by ascending external port; when it refuses that action, by index.
    void getPortMaps(Array<PortMapInfo>& list);

    // What GetStatusInfo answered.
    struct StatusInfo {
        String connectionStatus; // "Connected", "Disconnected", "Connecting", ...
        String lastConnectionError;
        int uptime = 0; // seconds
    };

    // Asks the connection services for their status, in order, until one answers; `status` then
    // holds its answer. False when none answered; `failure` (when given) then says why.
    // lastFailure() is left as it was.
    bool getStatusInfo(StatusInfo& status, UPnPFailure* failure = nullptr);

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
};

// Searches the network for `seconds` seconds for InternetGatewayDevice:1 devices and appends one
// initialised router per device to `routers` (cleared first); the caller owns the routers.
// Returns their number. Raises when the search socket fails.
int findRouters(Array<UPnPRouter*>& routers, int seconds);
// The same with options. With igd2, InternetGatewayDevice:2 devices are found too, and a device
// found in both versions (one UDN) gives one router, made from its version 2 description.
int findRouters(Array<UPnPRouter*>& routers, int seconds, const SearchOptions& options);

} // namespace vel
