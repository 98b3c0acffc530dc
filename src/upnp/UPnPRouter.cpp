// SPDX-License-Identifier: MIT
#include "upnp/UPnPRouter.h"

#include "base/StdString.h"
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

#include <arpa/inet.h>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <utility>

namespace vel {

namespace {

using namespace upnpError;
using namespace gatewayTypes;

// An external address that is one: not empty, not 0.0.0.0, an IPv4 address.
bool usableAddress(const String& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && a.s_addr != 0;
}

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

// `device` may be null; friendlyName and getLocalIP check for that.
UPnPRouter::UPnPRouter(UPnPDevice* device) : device_(device) {}

UPnPRouter::UPnPRouter(UPnPDevice* device, const SearchOptions& options)
    : options_(options), device_(device) {}

UPnPRouter::~UPnPRouter() = default;

void UPnPRouter::init() {
    // getLocalIP caches a non-empty answer, so later calls to addPortMap do not connect again.
    getLocalIP();
    findConnectionServices();
}

void UPnPRouter::useVersion2Services() {
    // The service search is run again so that connectionServices_ reflects the version 2 choice.
    options_.igd2 = true;
    findConnectionServices();
}

const String& UPnPRouter::friendlyName() const {
    // A function-local static, so the reference returned for a null device stays valid.
    static const String none;
    return device_ ? device_->friendlyName : none;
}

String UPnPRouter::getLocalIP() {
    // Only a non-empty address is cached. A failed attempt leaves localIP_ empty, and the next
    // call tries again.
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
            // The connection is made only to learn which local address the system picks towards
            // the router; it is closed right after.
            connectSocket(socket.handle(), address, socket.timeout());
            localIP_ = localAddress(socket.handle()).toDottedText();
            socket.close();
        }
        trace("My IP: %s", localIP_.c_str());
    } catch (Exception&) {
        // Any failure, including one from setHostAndPort, closes the socket and clears a half-set
        // address.
        socket.close();
        localIP_.clear();
    }
    return localIP_;
}

String UPnPRouter::getExternalIPAddress() {
    // Cleared first so that returning the cached address reports no failure.
    lastFailure_ = UPnPFailure();
    if (!externalIP_.isEmpty())
        return externalIP_;
    ActionOutcome outcome;
    XmlNode args, result, out;
    // Rebuilt on each call that is not answered from the cache, so dead marks come only from this
    // round of answers.
    connections_.clear();
    bool anyUsable = false;
    for (UPnPService* service : connectionServices_) {
        Connection c;
        c.service = service;
        try {
            service->invoke(result, "GetExternalIPAddress", args, out);
            c.externalIP = out.find("NewExternalIPAddress").value;
            c.externalIP.trim();
            c.answered = true;
            anyUsable = anyUsable || usableAddress(c.externalIP);
            outcome.succeeded();
        } catch (Exception&) {
            outcome.failed(service->client);
        }
        connections_.push_back(c);
    }
    for (Connection& c : connections_) {
        // A connection without an address beside one with an address is a dead one: it is
        // named, never asked first, and gives no address.
        if (anyUsable && c.answered && !usableAddress(c.externalIP)) {
            c.dead = true;
            departures_.note(Departures::deadConnection,
                             str(c.service->serviceType) + " at " + str(c.service->controlURL) +
                                 " answers the external address \"" + str(c.externalIP) + "\"");
            continue;
        }
        // A service that raised adds no address. If none answered, externalIP_ stays empty, so the
        // next call asks again instead of using the cache.
        if (!c.answered)
            continue;
        if (!externalIP_.isEmpty())
            externalIP_.append(',');
        externalIP_.append(c.externalIP);
    }
    lastFailure_ = outcome.result();
    trace("External IP: %s", externalIP_.c_str());
    return externalIP_;
}

UPnPService* UPnPRouter::chosenConnection() const {
    // The first service not marked dead, in connectionServices_ order. It is null only when there
    // is no service or every one is dead.
    for (UPnPService* service : connectionServices_)
        if (!isDead(service))
            return service;
    return nullptr;
}

bool UPnPRouter::isDead(const UPnPService* service) const {
    // A service absent from connections_, because the addresses were not asked yet, counts as
    // alive.
    for (const Connection& c : connections_)
        if (c.service == service)
            return c.dead;
    return false;
}

Array<UPnPService*> UPnPRouter::askOrder() const {
    // Alive services first, then dead ones, each group keeping connectionServices_ order, so a
    // dead service is asked only when no alive one answered.
    Array<UPnPService*> order;
    for (UPnPService* service : connectionServices_)
        if (!isDead(service))
            *order.append() = service;
    for (UPnPService* service : connectionServices_)
        if (isDead(service))
            *order.append() = service;
    return order;
}

UPnPRouter::PortMapInfo* UPnPRouter::addPortMap(const char* description, const char* remoteHost,
                                                int externalPort, const char* internalClient,
                                                int internalPort, int protocol, int leaseDuration,
                                                bool enabled) {
    lastFailure_ = UPnPFailure();
    lastAdd_ = AddReport();
    // A mapping needs our local address; without one no service is asked, and the failure is
    // reported as noService with noLocalAddress set.
    if (getLocalIP().isEmpty()) {
        lastFailure_.kind = UPnPFailure::noService;
        lastFailure_.noLocalAddress = true;
        return nullptr;
    }
    bool success = false;
    AddReport report;
    report.leaseAsked = leaseDuration;
    ActionOutcome outcome;
    XmlNode args, result, out;
    // The loop does not stop at the first success: every alive service is asked to add the
    // mapping.
    for (UPnPService* service : connectionServices_) {
        if (isDead(service))
            continue;
        try {
            // Every argument is set again for each service, so a lease changed by an earlier
            // fallback does not carry over.
            args.get("NewRemoteHost").value = remoteHost;
            args.get("NewExternalPort").value = fromInt(externalPort);
            args.get("NewProtocol").value = protocolText(protocol);
            args.get("NewInternalPort").value = fromInt(internalPort);
            args.get("NewInternalClient").value = internalClient;
            args.get("NewEnabled").value = enabled ? "1" : "0";
            args.get("NewPortMappingDescription").value = description;
            args.get("NewLeaseDuration").value = fromInt(leaseDuration);
            int sent = leaseDuration;
            AddReport::Fallback fallback = AddReport::none;
            try {
                service->invoke(result, "AddPortMapping", args, out);
            } catch (HttpClient::BadResponseException&) {
                // One more try, with the lease the fault asks for; every other fault stands.
                int code = service->client.lastFaultCode;
                // Worked cases: a version 2 service refusing lease 0 with 402 or 501 gets
                // maxV2Lease and no fallback; 725 for 3600 gets 0 (permanentOnly); 402 for 3600
                // gets 0, and 402 for 0 on version 1 gets fallbackLease (both otherForm).
                if (isV2(*service) && leaseDuration == 0 && (code == invalidArgs || code == actionFailed)) {
                    // Version 2 asks gateways to grant their longest lease for 0; some refuse 0.
                    sent = maxV2Lease;
                } else if (code == onlyPermanentLeasesSupported && leaseDuration != 0) {
                    sent = 0;
                    fallback = AddReport::permanentOnly;
                } else if (code == invalidArgs) {
                    sent = leaseDuration != 0 ? 0 : fallbackLease;
                    fallback = AddReport::otherForm;
                } else {
                    throw;
                }
                trace("Lease %d refused (%d), asking for %d s", leaseDuration, code, sent);
                args.get("NewLeaseDuration").value = fromInt(sent);
                // A failure of this second try is not retried; it raises to the outer catch and
                // counts as that service's failure.
                service->invoke(result, "AddPortMapping", args, out);
                if (fallback == AddReport::permanentOnly)
                    departures_.note(Departures::permanentOnly,
                                     "725 for a lease of " + std::to_string(leaseDuration) + " s");
                if (fallback == AddReport::otherForm)
                    departures_.note(Departures::leaseFormRefused,
                                     "402 for a lease of " + std::to_string(leaseDuration) + " s, accepted " +
                                         std::to_string(sent));
            }
            trace("Port map created");
            // The report keeps the lease and fallback of the first service that accepted the
            // mapping.
            if (!success) {
                report.leaseSent = sent;
                report.fallback = fallback;
            }
            success = true;
            outcome.succeeded();
        } catch (Exception&) {
            outcome.failed(service->client);
        }
    }
    lastFailure_ = outcome.result();
    PortMapInfo key(description, remoteHost, externalPort, internalClient, internalPort, protocol,
                    leaseDuration, enabled);
    if (!success) {
        // Only a 501 is checked against the listing, because some gateways send it for a conflict.
        if (lastFailure_.kind == UPnPFailure::fault && lastFailure_.code == actionFailed)
            readConflict(key);
        return nullptr;
    }
    // What the router made of it: the lease it granted, and whether it lists it at all.
    report.leaseGranted = report.leaseSent;
    report.readBack = true;
    report.held = key;
    // The mapping is returned even when the read-back fails; listed is false then, and
    // readBackFailure says why.
    report.listed = getSpecificPortMapEntry(key, report.held, &report.readBackFailure);
    if (report.listed) {
        const int held = report.held.leaseDuration;
        // Sent 0 must be held as 0. Sent 3600 counts as granted for any held lease from 3600 -
        // leaseSlack up to 3600. A held 86400 becomes leaseGranted and is noted.
        const bool asSent = report.leaseSent == 0
                                ? held == 0
                                : held <= report.leaseSent && held >= report.leaseSent - leaseSlack;
        if (!asSent) {
            report.leaseGranted = held;
            departures_.note(Departures::leaseIgnored, "asked " + std::to_string(report.leaseSent) +
                                                           " s, granted " + std::to_string(held) + " s");
        }
    }
    lastAdd_ = report;
    auto info = std::make_unique<PortMapInfo>(key);
    info->leaseDuration = report.leaseGranted;
    PortMapInfo* kept = info.get();
    // A limit of 0 means no limit. With a limit of 3 and three kept, one oldest entry is destroyed
    // before appending, and pointers returned for it earlier no longer point at a live object.
    if (createdMapsLimit_ > 0 && createdMaps_.count() >= createdMapsLimit_) {
        const int drop = createdMaps_.count() - createdMapsLimit_ + 1;
        for (int i = 0; i < drop; ++i)
            createdMaps_[i].reset();
        createdMaps_.removeAt(0, drop);
    }
    *createdMaps_.append() = std::move(info);
    return kept;
}

Message UPnPRouter::leaseNote(const AddReport& report) {
    constexpr const char* context = "UPnPRouter";
    // A fallback is explained first. Only when there was none are the granted and sent leases
    // compared below.
    switch (report.fallback) {
    case AddReport::permanentOnly:
        return {context, VELMORA_TRANSLATE_NOOP("UPnPRouter", "this router grants only permanent mappings")};
    case AddReport::otherForm:
        if (report.leaseSent == 0)
            return {context,
                    VELMORA_TRANSLATE_NOOP("UPnPRouter",
                                           "this router refuses a limited lease (402): added without one")};
        //: %1 is the lease in seconds that the router accepted instead
        return Message(context,
                       VELMORA_TRANSLATE_NOOP(
                           "UPnPRouter",
                           "this router refuses an unlimited lease (402): added with a lease of %1 s"))
            .arg(report.leaseSent);
    case AddReport::none:
        break;
    }
    // An empty Message means there is nothing to tell the user.
    if (report.leaseGranted == report.leaseSent)
        return {};
    if (report.leaseGranted == 0)
        //: %1 is the lease in seconds that was asked
        return Message(context, VELMORA_TRANSLATE_NOOP("UPnPRouter",
                                                       "this router granted an unlimited lease, not %1 s"))
            .arg(report.leaseSent);
    if (report.leaseSent == 0)
        //: %1 is the lease in seconds that the router granted
        return Message(context,
                       VELMORA_TRANSLATE_NOOP("UPnPRouter",
                                              "this router granted a lease of %1 s, not an unlimited one"))
            .arg(report.leaseGranted);
    //: %1 is the lease in seconds that the router granted, %2 the one asked
    return Message(context,
                   VELMORA_TRANSLATE_NOOP("UPnPRouter", "this router granted a lease of %1 s, not %2 s"))
        .arg(report.leaseGranted)
        .arg(report.leaseSent);
}

void UPnPRouter::readConflict(const PortMapInfo& key) {
    PortMapInfo held;
    // Passes no failure pointer, so this look-up never overwrites lastFailure_.
    if (!getSpecificPortMapEntry(key, held))
        return;
    String theirs = held.internalClient;
    String ours = key.internalClient;
    theirs.trim();
    ours.trim();
    if (theirs.isEmpty() || theirs == ours)
        return;
    departures_.note(Departures::conflictAs501,
                     "501 for port " + std::to_string(key.externalPort) + " held by " + str(theirs));
    lastFailure_.sentCode = lastFailure_.code;
    lastFailure_.code = conflictInMappingEntry;
    lastFailure_.heldBy = theirs;
}

UPnPRouter::PortMapInfo* UPnPRouter::addPortMap(const PortMapInfo& info) {
    return addPortMap(info.description.c_str(), info.remoteHost.c_str(), info.externalPort,
                      info.internalClient.c_str(), info.internalPort, info.protocol, info.leaseDuration,
                      info.enabled);
}

void UPnPRouter::deletePortMap(const PortMapInfo& info) {
    ActionOutcome outcome;
    XmlNode args, result, out;
    // Unlike an add, every service is asked, including those marked dead.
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
    // The read-back runs only when the outcome reports no failure.
    if (lastFailure_)
        return;
    // Read back as an add is: a router that answers success may still hold it.
    PortMapInfo held;
    if (getSpecificPortMapEntry(info, held)) {
        departures_.note(Departures::deleteKept, "port " + std::to_string(info.externalPort) + " " +
                                                     str(info.protocolName()) + " still listed");
        lastFailure_.kind = UPnPFailure::stillListed;
    }
}

bool UPnPRouter::askFirst(const char* action, const XmlNode& args, XmlNode& out, UPnPFailure* failure) {
    ActionOutcome outcome;
    XmlNode result;
    // Stops at the first service that answers; failures from services asked before it are dropped.
    for (UPnPService* service : askOrder()) {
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

void UPnPRouter::readStatus(const XmlNode& out, StatusInfo& status) {
    status.connectionStatus = out.find("NewConnectionStatus").value;
    status.connectionStatus.trim();
    status.lastConnectionError = out.find("NewLastConnectionError").value;
    status.uptime = toInt(out.find("NewUptime").value);
    // A status of "Up" in any case is recorded as a departure while still being returned as the
    // gateway sent it.
    if (equalsIgnoreCase(status.connectionStatus.c_str(), "Up"))
        departures_.note(Departures::statusUp,
                         "GetStatusInfo answers \"" + str(status.connectionStatus) + "\"");
}

bool UPnPRouter::getStatusInfo(StatusInfo& status, UPnPFailure* failure) {
    // Dead connections show only after the external addresses are asked, so they are asked once
    // here. lastFailure_ is saved and restored so this call leaves it as it was.
    if (connectionServices_.count() > 1 && connections_.empty()) {
        // Which connection is alive shows in the external addresses; asked once, then cached.
        UPnPFailure kept = lastFailure_;
        getExternalIPAddress();
        lastFailure_ = kept;
    }
    XmlNode args, out;
    if (!askFirst("GetStatusInfo", args, out, failure))
        return false;
    readStatus(out, status);
    return true;
}

// Asks only the given service; its dead mark is not looked at.
bool UPnPRouter::getStatusInfo(UPnPService& service, StatusInfo& status, UPnPFailure* failure) {
    XmlNode args, result, out;
    try {
        service.invoke(result, "GetStatusInfo", args, out);
    } catch (Exception&) {
        if (failure)
            *failure = currentFailure(service.client);
        return false;
    }
    if (failure)
        *failure = UPnPFailure();
    readStatus(out, status);
    return true;
}

bool UPnPRouter::getSpecificPortMapEntry(const PortMapInfo& key, PortMapInfo& entry, UPnPFailure* failure) {
    XmlNode args, out;
    args.get("NewRemoteHost").value = key.remoteHost;
    args.get("NewExternalPort").value = fromInt(key.externalPort);
    args.get("NewProtocol").value = key.protocolName();
    if (!askFirst("GetSpecificPortMappingEntry", args, out, failure))
        return false;
    // The reply carries only the other fields, so the key fields are copied from the key.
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
    // The order of these names fixes the field indices read below: field[7] is NewProtocol.
    static const char* const names[] = {"NewRemoteHost",    "NewExternalPort", "NewInternalClient",
                                        "NewInternalPort",  "NewEnabled",      "NewPortMappingDescription",
                                        "NewLeaseDuration", "NewProtocol"};
    const XmlNode* field[std::size(names)];
    // Built once, on the first call, and shared by every later one.
    static const XmlNode::NameSet set(names, static_cast<int>(std::size(names)));
    out.findEach(set, field);
    XmlNode::readValue(info.remoteHost, *field[0], take);
    info.externalPort = toInt(field[1]->value);
    XmlNode::readValue(info.internalClient, *field[2], take);
    info.internalPort = toInt(field[3]->value);
    info.enabled = parseBool(field[4]->value);
    XmlNode::readValue(info.description, *field[5], take);
    info.leaseDuration = toInt(field[6]->value);
    // "TCP" in any case gives 0; any other text, "UDP" included, gives 1.
    info.protocol = equalsIgnoreCase(field[7]->value.c_str(), "TCP") ? 0 : 1;
}

} // namespace vel
