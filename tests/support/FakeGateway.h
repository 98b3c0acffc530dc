// SPDX-License-Identifier: MIT
#pragma once

// A loopback UPnP Internet gateway for tests: serves a device description and answers
// the WAN connection actions from its own mapping tables, records every request, and
// faults on demand.
//
//     vel::test::FakeGateway gw;                       // WANIPConnection:1 and WANPPPConnection:1
//     gw.addMapping(gw.ipPath, {"", "8080", "TCP", "8080", "10.0.0.2", "1", "web", "0"});
//     vel::UPnPDevice* dev = new vel::UPnPDevice; dev->load(gw.location().c_str());
//     ...
//     EXPECT_EQ(gw.countAction("AddPortMapping"), 2);
//
// It listens on 127.0.0.1 with a port chosen by the system and answers every request
// with one response followed by a close. The default description is an
// InternetGatewayDevice:1 whose WANDevice:1 holds one WANConnectionDevice:1 with a
// WANIPConnection:1 service (control path ipPath) and a WANPPPConnection:1 service
// (control path pppPath), control URLs written as absolute paths.
//
// Actions, per control path (each path keeps its own table):
//   GetExternalIPAddress        -> NewExternalIPAddress (see setExternalIP)
//   GetStatusInfo               -> NewConnectionStatus (see setConnectionStatus); fault 401
//                                  while none is set
//   GetGenericPortMappingEntry  -> the entry at NewPortMappingIndex, fault 713 beyond the end
//   GetSpecificPortMappingEntry -> the entry for NewRemoteHost/NewExternalPort/NewProtocol
//   AddPortMapping              -> stores the arguments as given (replaces an equal key)
//   DeletePortMapping           -> removes the entry, fault 714 when there is none
//   GetListOfPortMappings       -> the entries of NewProtocol in NewStartPort..NewEndPort, at
//                                  most NewNumberOfPorts (0: all); with a page size (see
//                                  setListing) at most that many, by port, otherwise all in table
//                                  order; fault 730 when there is none
//   anything else               -> fault 401
// A fault is HTTP 500 with a SOAP Fault body carrying a UPnPError code.
//
// All methods may be called from the test thread while the server runs.

#include "support/LoopbackListener.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vel::test {

class FakeGateway {
public:
    // One mapping, every field as the text sent on the wire.
    struct Mapping {
        std::string remoteHost;
        std::string externalPort;
        std::string protocol;
        std::string internalPort;
        std::string internalClient;
        std::string enabled = "1";
        std::string description;
        std::string leaseDuration = "0";
    };

    // One request as received.
    struct Request {
        std::string method; // GET or POST
        std::string path;   // request target
        std::string head;   // start line and fields, as received
        std::string body;
        std::string soapAction;                                // SOAPAction value without quotes
        std::string action;                                    // action name (after '#')
        std::vector<std::pair<std::string, std::string>> args; // in-arguments in order, unescaped
        std::string arg(const std::string& name) const;
    };

    // A raw answer: status 200 gets the body as is; the head is written by the gateway.
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "text/xml; charset=\"utf-8\"";
    };

    static constexpr const char* descriptionPath = "/rootDesc.xml";
    static constexpr const char* ipPath = "/ctl/IPConn";
    static constexpr const char* pppPath = "/ctl/PPPConn";

    FakeGateway();
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    unsigned short port() const { return listener_.port(); }
    // "http://127.0.0.1:PORT"
    std::string base() const;
    // base() + descriptionPath
    std::string location() const;

    // The description served at descriptionPath. "{base}" in the text is replaced by base().
    void setDescription(std::string xml);
    // A description as the default one but with the given <service> entries under the
    // WANConnectionDevice (see service()) and an optional URLBase and friendly name.
    // With version 2 the gateway, WAN and WAN connection devices are of version 2.
    static std::string description(const std::vector<std::string>& services, const std::string& urlBase = "",
                                   const std::string& friendlyName = "Fake Gateway", int version = 1);
    // description() with the end tag of the WAN connection device's friendly name left out, as
    // in a damaged description: a strict reading puts the services inside that name.
    static std::string damagedDescription(const std::vector<std::string>& services,
                                          const std::string& friendlyName = "Fake Gateway");
    // description() as a TR-064 device writes it: every type in urn:dslforum-org:.
    static std::string tr064Description(const std::vector<std::string>& services,
                                        const std::string& friendlyName = "Fake Gateway");
    // One <service> element.
    static std::string service(const std::string& type, const std::string& controlURL,
                               const std::string& scpdURL = "/scpd.xml", const std::string& eventSubURL = "");
    static constexpr const char* ipType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    static constexpr const char* pppType = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    static constexpr const char* ip2Type = "urn:schemas-upnp-org:service:WANIPConnection:2";
    static constexpr const char* ppp2Type = "urn:schemas-upnp-org:service:WANPPPConnection:2";
    static constexpr const char* udn = "uuid:00000000-0000-0000-0000-000000000001";

    // How a service departs from the standard, as real routers were reported to do.
    struct Quirks {
        bool permanentOnly = false;      // 725 OnlyPermanentLeasesSupported for any lease above 0
        bool refuseNonzeroLease = false; // 402 for a lease above 0
        bool refuseZeroLease = false;    // 402 for a lease of 0
        std::string grantedLease;        // stores and lists this lease whatever was asked
        bool deleteKeeps = false;        // answers DeletePortMapping with success, keeps the entry
        bool conflictAs501 = false;      // 501 (not a replace) for a port another host holds
    };
    void setQuirks(const std::string& path, const Quirks& quirks);

    void setExternalIP(const std::string& path, const std::string& ip);
    void setConnectionStatus(const std::string& path, const std::string& status);
    void addMapping(const std::string& path, const Mapping& mapping);
    std::vector<Mapping> mappings(const std::string& path) const;
    // Drops the entries of `externalPort` on `path`, as another program's delete would.
    void removeMapping(const std::string& path, const std::string& externalPort);

    // The next `count` calls of `action` on `path` (every call for count -1) fault with `code`.
    void failAction(const std::string& path, const std::string& action, int count = -1, int code = 501);
    // GetGenericPortMappingEntry at `index` or above on `path` faults with 713.
    void failIndexFrom(const std::string& path, int index);
    // How GetListOfPortMappings answers on `path`: at most `pageSize` entries per answer
    // (0: no limit), the NewPortListing document in a CDATA section or escaped. With `rawTexts`
    // a CDATA listing holds the texts unescaped, as some gateways write them.
    void setListing(const std::string& path, int pageSize, bool cdata, bool rawTexts = false);
    // Called for every request before the built-in handling; a returned Reply is sent instead.
    void setHook(std::function<std::optional<Reply>(const Request&)> hook);
    // Holds every response back for `ms` milliseconds.
    void setDelay(int ms);

    std::vector<Request> requests() const;
    // Number of requests of `action`, on `path` when it is not empty.
    int countAction(const std::string& action, const std::string& path = "") const;
    void clearRequests();

    // Builds a SOAP response envelope for `action` of `serviceType` with out-arguments.
    static std::string soapResponse(const std::string& action, const std::string& serviceType,
                                    const std::vector<std::pair<std::string, std::string>>& outArgs);
    static std::string soapFault(int code);

private:
    struct Connection;
    struct ServiceState {
        std::string externalIP;
        std::string connectionStatus;
        std::vector<Mapping> mappings;
        int failFromIndex = -1;
        int pageSize = 0;
        bool cdata = false;
        bool rawTexts = false;
        std::map<std::string, std::pair<int, int>> failures; // action -> (remaining, code)
        Quirks quirks;
    };

    void run();
    bool handle(Connection& c);
    Reply answer(const Request& request);
    Reply answerAction(const Request& request);

    LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::string description_;
    std::map<std::string, ServiceState> services_;
    std::function<std::optional<Reply>(const Request&)> hook_;
    int delayMs_ = 0;
    std::vector<Request> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vel::test
