#include "upnp/UPnPRouter.h"

#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "soap/XmlNode.h"
#include "upnp/DeviceSearch.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPService.h"

#include <string>
#include <unordered_set>

namespace vel {

namespace {

const char* const wanDeviceType = "urn:schemas-upnp-org:device:WANDevice:1";
const char* const wanConnectionDeviceType = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
const char* const wanIPConnectionType = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const wanPPPConnectionType = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char* const gatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

const char* protocolText(int protocol) {
    return protocol != 0 ? "UDP" : "TCP";
}

// Identity of a mapping on a gateway: remote host, external port and protocol.
std::string mappingKey(const UPnPRouter::PortMapInfo& info) {
    std::string key = std::to_string(info.externalPort);
    key += info.protocol != 0 ? "/U/" : "/T/";
    key.append(info.remoteHost.c_str());
    return key;
}

// Appends with geometric growth: the caller's list may have no growth increment.
void appendGrowing(Array<UPnPRouter::PortMapInfo>& list, const UPnPRouter::PortMapInfo& info) {
    if (list.count() == list.capacity())
        list.reserve(list.capacity() < 8 ? 16 : list.capacity() * 2);
    list.append(info);
}

// Collects how one action ended over all connection services: a success of any service wins,
// otherwise the most telling failure; no service at all is a failure of its own.
class ActionOutcome {
public:
    void succeeded() { anySuccess_ = true; }
    // Only inside the catch block of the call made through `client`.
    void failed(const SoapClient& client) {
        UPnPFailure now = currentFailure(client);
        failure_ = UPnPFailure::preferred(failure_, now);
    }
    UPnPFailure result() const {
        if (anySuccess_)
            return UPnPFailure();
        if (!failure_) {
            UPnPFailure none;
            none.kind = UPnPFailure::noService;
            return none;
        }
        return failure_;
    }

private:
    bool anySuccess_ = false;
    UPnPFailure failure_;
};

} // namespace

UPnPRouter::PortMapInfo::PortMapInfo(const char* description, const char* remoteHost, int externalPort,
                                     const char* internalClient, int internalPort, int protocol,
                                     int leaseDuration, bool enabled)
    : remoteHost(remoteHost), externalPort(externalPort), internalClient(internalClient),
      internalPort(internalPort), protocol(protocol), leaseDuration(leaseDuration), enabled(enabled),
      description(description) {}

String UPnPRouter::PortMapInfo::protocolName() const {
    return protocolText(protocol);
}

UPnPRouter::UPnPRouter(UPnPDevice* device) : device_(device) {}

UPnPRouter::~UPnPRouter() = default;

void UPnPRouter::init() {
    getLocalIP();
    findConnectionServices();
}

const String& UPnPRouter::friendlyName() const {
    static const String none;
    return device_ ? device_->friendlyName : none;
}

String UPnPRouter::getLocalIP() {
    if (!localIP_.isEmpty() || !device_)
        return localIP_;
    const String& base = device_->urlBase;
    trace("UPnP Device URL Base: %s", base.c_str());
    int scheme = base.indexOf("://");
    if (scheme < 0)
        return String();
    String hostPort = base.substring(scheme + 3);
    int slash = hostPort.indexOf('/');
    if (slash >= 0)
        hostPort.setLength(slash);

    TcpSocket socket;
    try {
        SocketAddress address;
        // An address that did not resolve is the any-address, and connecting there reaches
        // this host itself: that would report the loopback address as ours.
        if (!address.setFromText(hostPort.c_str(), 80) || address.address() == 0)
            return localIP_;
        if (device_->fetchedFrom.address() != 0 && device_->fetchedFrom == address) {
            // The description came from this very address: our end of that connection
            // answers without another one, which would cost the gateway a turn.
            localIP_ = device_->fetchedVia.toDottedText();
        } else {
            socket.open();
            socket.setTimeout(1000);
            connectSocket(socket.handle(), address, socket.timeout());
            localIP_ = localAddress(socket.handle()).toDottedText();
            socket.close();
        }
        trace("My IP: %s", localIP_.c_str());
    } catch (Exception&) {
        socket.close();
        localIP_.clear();
    }
    return localIP_;
}

void UPnPRouter::findConnectionServices() {
    connectionServices_.clear();
    if (!device_)
        return;
    for (const auto& wan : device_->devices) {
        if (wan->deviceType != wanDeviceType)
            continue;
        for (const auto& connection : wan->devices) {
            if (connection->deviceType != wanConnectionDeviceType)
                continue;
            for (const auto& service : connection->services) {
                if (service->serviceType == wanIPConnectionType ||
                    service->serviceType == wanPPPConnectionType)
                    connectionServices_.append(service.get());
            }
        }
    }
}

String UPnPRouter::getExternalIPAddress() {
    lastFailure_ = UPnPFailure();
    if (!externalIP_.isEmpty())
        return externalIP_;
    ActionOutcome outcome;
    XmlNode args, result, out;
    for (UPnPService* service : connectionServices_) {
        try {
            service->invoke(result, "GetExternalIPAddress", args, out);
            const String& ip = out.find("NewExternalIPAddress").value;
            if (!externalIP_.isEmpty())
                externalIP_.append(',');
            externalIP_.append(ip);
            outcome.succeeded();
        } catch (Exception&) {
            outcome.failed(service->client);
        }
    }
    lastFailure_ = outcome.result();
    trace("External IP: %s", externalIP_.c_str());
    return externalIP_;
}

UPnPRouter::PortMapInfo* UPnPRouter::addPortMap(const char* description, const char* remoteHost,
                                                int externalPort, const char* internalClient,
                                                int internalPort, int protocol, int leaseDuration,
                                                bool enabled) {
    lastFailure_ = UPnPFailure();
    if (getLocalIP().isEmpty()) {
        lastFailure_.kind = UPnPFailure::noService;
        lastFailure_.noLocalAddress = true;
        return nullptr;
    }
    bool success = false;
    ActionOutcome outcome;
    XmlNode args, result, out;
    for (UPnPService* service : connectionServices_) {
        try {
            args.get("NewRemoteHost").value = remoteHost;
            args.get("NewExternalPort").value = fromInt(externalPort);
            args.get("NewProtocol").value = protocolText(protocol);
            args.get("NewInternalPort").value = fromInt(internalPort);
            args.get("NewInternalClient").value = internalClient;
            args.get("NewEnabled").value = enabled ? "1" : "0";
            args.get("NewPortMappingDescription").value = description;
            args.get("NewLeaseDuration").value = fromInt(leaseDuration);
            service->invoke(result, "AddPortMapping", args, out);
            trace("Port map created");
            success = true;
            outcome.succeeded();
        } catch (Exception&) {
            outcome.failed(service->client);
        }
    }
    lastFailure_ = outcome.result();
    if (!success)
        return nullptr;
    auto info = std::make_unique<PortMapInfo>(description, remoteHost, externalPort, internalClient,
                                              internalPort, protocol, leaseDuration, enabled);
    PortMapInfo* kept = info.get();
    *createdMaps_.append() = std::move(info);
    return kept;
}

UPnPRouter::PortMapInfo* UPnPRouter::addPortMap(const PortMapInfo& info) {
    return addPortMap(info.description.c_str(), info.remoteHost.c_str(), info.externalPort,
                      info.internalClient.c_str(), info.internalPort, info.protocol, info.leaseDuration,
                      info.enabled);
}

void UPnPRouter::deletePortMap(const PortMapInfo& info) {
    ActionOutcome outcome;
    XmlNode args, result, out;
    for (UPnPService* service : connectionServices_) {
        try {
            args.get("NewRemoteHost").value = info.remoteHost;
            args.get("NewExternalPort").value = fromInt(info.externalPort);
            args.get("NewProtocol").value = info.protocolName();
            service->invoke(result, "DeletePortMapping", args, out);
            outcome.succeeded();
        } catch (Exception&) {
            outcome.failed(service->client);
        }
    }
    lastFailure_ = outcome.result();
}

void UPnPRouter::getPortMaps(Array<PortMapInfo>& list) {
    list.clear();
    std::unordered_set<std::string> listed;
    ActionOutcome outcome;
    XmlNode args, result, out;
    for (UPnPService* service : connectionServices_) {
        // A gateway that never faults would keep the loop going for ever: stop at a fixed
        // index, or once the service keeps repeating entries it has already given.
        std::unordered_set<std::string> fromThisService;
        int repeats = 0;
        for (int index = 0; index < maxPortMapIndex && repeats < maxRepeatedEntries; ++index) {
            try {
                args.get("NewPortMappingIndex").value = fromInt(index);
                service->invoke(result, "GetGenericPortMappingEntry", args, out);
                trace("Port map found");
                PortMapInfo info;
                readPortMapInfo(info, out);
                std::string key = mappingKey(info);
                repeats = fromThisService.insert(key).second ? 0 : repeats + 1;
                if (listed.insert(key).second)
                    appendGrowing(list, info);
                outcome.succeeded();
            } catch (Exception&) {
                // A fault is how a service says the list has ended (or is empty).
                if (service->client.lastFaultReceived)
                    outcome.succeeded();
                else
                    outcome.failed(service->client);
                break;
            }
        }
    }
    lastFailure_ = outcome.result();
}

void UPnPRouter::readPortMapInfo(PortMapInfo& info, const XmlNode& out) {
    info.remoteHost = out.find("NewRemoteHost").value;
    info.externalPort = toInt(out.find("NewExternalPort").value);
    info.internalClient = out.find("NewInternalClient").value;
    info.internalPort = toInt(out.find("NewInternalPort").value);
    info.enabled = parseBool(out.find("NewEnabled").value);
    info.description = out.find("NewPortMappingDescription").value;
    info.leaseDuration = toInt(out.find("NewLeaseDuration").value);
    String protocol = out.find("NewProtocol").value;
    info.protocol = protocol.toUpperCase() == "TCP" ? 0 : 1;
}

int findRouters(Array<UPnPRouter*>& routers, int seconds) {
    routers.clear();
    trace("Looking for: %s", gatewayType);
    DeviceSearch search;
    search.targets.emplace_back(gatewayType);
    search.seconds = seconds;
    search.makeRouters = true;
    std::vector<DeviceSearch::Found> found = search.run();
    for (DeviceSearch::Found& f : found) {
        try {
            UPnPRouter** slot = routers.append(); // may raise; the router is still ours then
            *slot = f.router.release();
        } catch (Exception&) {
            // That router is left out; the others are still returned.
        }
    }
    int n = routers.count();
    trace("UPnP routers found: %d", n);
    return n;
}

} // namespace vel
