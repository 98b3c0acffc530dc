// SPDX-License-Identifier: MIT
#include "upnp/UPnPRouter.h"

#include "base/Translate.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "soap/XmlNode.h"
#include "upnp/ActionOutcome.h"
#include "upnp/GatewayTypes.h"
#include "upnp/PortMapList.h"
#include "upnp/Trace.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPService.h"

#include <cstring>
#include <iterator>
#include <string>
#include <utility>

namespace vel {

namespace {

using namespace upnpError;
using namespace gatewayTypes;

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

UPnPRouter::UPnPRouter(UPnPDevice* device, const SearchOptions& options)
    : options_(options), device_(device) {}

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
    HttpRequest url;
    url.setUrl(base.c_str());
    const String host = url.hostName();
    // Port mappings name an IPv4 client: a router reached over IPv6 gives no local address here.
    if (host.isEmpty() || host.indexOf(':') >= 0)
        return localIP_;

    TcpSocket socket;
    try {
        SocketAddress address;
        address.setHostAndPort(host.c_str(), url.port());
        // An address that did not resolve is the any-address, and connecting there reaches
        // this host itself: that would report the loopback address as ours.
        if (address.address() == 0)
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
    int grantedLease = leaseDuration;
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
            try {
                service->invoke(result, "AddPortMapping", args, out);
            } catch (HttpClient::BadResponseException&) {
                // Version 2 asks gateways to grant their longest lease for 0; some refuse 0.
                int code = service->client.lastFaultCode;
                // Faults with which a gateway may refuse a lease of 0; none names another cause.
                if (!isV2(*service) || leaseDuration != 0 || (code != invalidArgs && code != actionFailed))
                    throw;
                trace("Lease 0 refused (%d), asking for %d s", code, maxV2Lease);
                args.get("NewLeaseDuration").value = fromInt(maxV2Lease);
                service->invoke(result, "AddPortMapping", args, out);
                grantedLease = maxV2Lease;
            }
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
                                              internalPort, protocol, grantedLease, enabled);
    PortMapInfo* kept = info.get();
    if (createdMapsLimit_ > 0 && createdMaps_.count() >= createdMapsLimit_) {
        const int drop = createdMaps_.count() - createdMapsLimit_ + 1;
        for (int i = 0; i < drop; ++i)
            createdMaps_[i].reset();
        createdMaps_.removeAt(0, drop);
    }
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

bool UPnPRouter::askFirst(const char* action, const XmlNode& args, XmlNode& out, UPnPFailure* failure) {
    ActionOutcome outcome;
    XmlNode result;
    for (UPnPService* service : connectionServices_) {
        try {
            service->invoke(result, action, args, out);
            if (failure)
                *failure = UPnPFailure();
            return true;
        } catch (Exception&) {
            outcome.failed(service->client);
        }
    }
    if (failure)
        *failure = outcome.result();
    return false;
}

bool UPnPRouter::getStatusInfo(StatusInfo& status, UPnPFailure* failure) {
    XmlNode args, out;
    if (!askFirst("GetStatusInfo", args, out, failure))
        return false;
    status.connectionStatus = out.find("NewConnectionStatus").value;
    status.connectionStatus.trim();
    status.lastConnectionError = out.find("NewLastConnectionError").value;
    status.uptime = toInt(out.find("NewUptime").value);
    return true;
}

bool UPnPRouter::getSpecificPortMapEntry(const PortMapInfo& key, PortMapInfo& entry, UPnPFailure* failure) {
    XmlNode args, out;
    args.get("NewRemoteHost").value = key.remoteHost;
    args.get("NewExternalPort").value = fromInt(key.externalPort);
    args.get("NewProtocol").value = key.protocolName();
    if (!askFirst("GetSpecificPortMappingEntry", args, out, failure))
        return false;
    entry.remoteHost = key.remoteHost;
    entry.externalPort = key.externalPort;
    entry.protocol = key.protocol;
    entry.internalClient = out.find("NewInternalClient").value;
    entry.internalClient.trim();
    entry.internalPort = toInt(out.find("NewInternalPort").value);
    entry.enabled = parseBool(out.find("NewEnabled").value);
    entry.description = out.find("NewPortMappingDescription").value;
    entry.leaseDuration = toInt(out.find("NewLeaseDuration").value);
    return true;
}

void UPnPRouter::readPortMapInfo(PortMapInfo& info, const XmlNode& out, bool take) {
    static const char* const names[] = {"NewRemoteHost",    "NewExternalPort", "NewInternalClient",
                                        "NewInternalPort",  "NewEnabled",      "NewPortMappingDescription",
                                        "NewLeaseDuration", "NewProtocol"};
    const XmlNode* field[std::size(names)];
    static const XmlNode::NameSet set(names, static_cast<int>(std::size(names)));
    out.findEach(set, field);
    XmlNode::readValue(info.remoteHost, *field[0], take);
    info.externalPort = toInt(field[1]->value);
    XmlNode::readValue(info.internalClient, *field[2], take);
    info.internalPort = toInt(field[3]->value);
    info.enabled = parseBool(field[4]->value);
    XmlNode::readValue(info.description, *field[5], take);
    info.leaseDuration = toInt(field[6]->value);
    info.protocol = equalsIgnoreCase(field[7]->value.c_str(), "TCP") ? 0 : 1;
}

} // namespace vel
