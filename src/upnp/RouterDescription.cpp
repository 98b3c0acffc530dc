// SPDX-License-Identifier: MIT
// The reading of a gateway's description: its connection services and the note that says why
// it has none, or that it was damaged (UPnPRouter::findConnectionServices, noteText, noteName).
#include "base/StdString.h"
#include "base/Translate.h"
#include "upnp/GatewayTypes.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

namespace vel {

namespace {

using namespace gatewayTypes;

// Both DSL Forum connection types: a service of either kind is still used, but
// findConnectionServices records a departure for it.
bool isDslforumConnection(const String& type) {
    return type == dslforumWanIPConnectionType || type == dslforumWanPPPConnectionType;
}

// Version 1 and version 2 IP and PPP connections, plus the DSL Forum ones; consider drops a
// service of any other type before looking at versions.
bool isConnectionType(const String& type) {
    return type == wanIPConnectionType || type == wanPPPConnectionType || type == wanIPConnection2Type ||
           type == wanPPPConnection2Type || isDslforumConnection(type);
}

// WAN devices are only looked for directly below the root device.
bool isWanDevice(const String& type) {
    return type == wanDeviceType || type == wanDevice2Type || type == dslforumWanDeviceType;
}

// Connection devices are only looked for directly below a WAN device.
bool isWanConnectionDevice(const String& type) {
    return type == wanConnectionDeviceType || type == wanConnectionDevice2Type ||
           type == dslforumWanConnectionDeviceType;
}

// The sentences of DescriptionNote, in its order.
const char* const noteTexts[] = {
    "",
    VELMORA_TRANSLATE_NOOP(
        "UPnPRouter",
        "it is a version 2 gateway (IGD:2), whose services are used only with the IGD:2 option"),
    VELMORA_TRANSLATE_NOOP("UPnPRouter", "it speaks only TR-064, which this program does not manage"),
    VELMORA_TRANSLATE_NOOP("UPnPRouter",
                           "its description is damaged; the services read from what remains of it are used"),
    VELMORA_TRANSLATE_NOOP("UPnPRouter",
                           "its description is damaged, and no connection service could be read from it"),
    VELMORA_TRANSLATE_NOOP("UPnPRouter", "it offers no WAN connection service"),
};
// Indexed by the same integer value as noteTexts, so both arrays must follow DescriptionNote's
// order entry for entry.
const char* const noteNames[] = {"",        "igd2-needed",        "tr064-only",
                                 "damaged", "damaged-no-service", "no-service"};

// Counts the device and service types of the tree that are UPnP's own and TR-064's.
void countTypes(const UPnPDevice& device, int& upnp, int& tr064) {
    // A type with neither prefix counts toward neither total.
    auto count = [&upnp, &tr064](const String& type) {
        if (type.startsWith(upnpTypePrefix))
            ++upnp;
        else if (type.startsWith(tr064TypePrefix))
            ++tr064;
    };
    // The device's own type, then its services, then each embedded device in turn, to any depth.
    count(device.deviceType);
    for (const auto& service : device.services)
        count(service->serviceType);
    for (const auto& embedded : device.devices)
        countTypes(*embedded, upnp, tr064);
}

} // namespace

// The list and both notes are reset first, so a new reading never keeps services or a note from
// the last one; the note is chosen only after the tree and the salvaged entries have both been
// read.
void UPnPRouter::findConnectionServices() {
    connectionServices_.clear();
    needsIGD2_ = false;
    note_ = DescriptionNote::none;
    if (!device_)
        return;
    // offersV2 records that a version 2 service was passed over while the option was off.
    const bool v2 = options_.igd2;
    bool offersV2 = false;
    // Takes a connection service of a WAN connection device, or notes that the option would.
    auto consider = [&](UPnPService* service, bool connectionV2) {
        if (!isConnectionType(service->serviceType))
            return;
        // Without the option, a service is skipped when its own type is version 2 or any device
        // above it is: a WANIPConnection:1 under a WANDevice:2 is skipped too.
        if (!v2 && (connectionV2 || isV2(*service))) {
            offersV2 = true;
            return;
        }
        if (isDslforumConnection(service->serviceType))
            departures_.note(Departures::dslforumConnection, str(service->serviceType));
        connectionServices_.append(service);
    };
    for (const auto& wan : device_->devices) {
        // Computed before the type check but used only for a WAN device that passes it.
        bool wanV2 = wan->deviceType == wanDevice2Type;
        if (!isWanDevice(wan->deviceType))
            continue;
        for (const auto& connection : wan->devices) {
            bool connectionV2 = connection->deviceType == wanConnectionDevice2Type;
            if (!isWanConnectionDevice(connection->deviceType))
                continue;
            for (const auto& service : connection->services)
                consider(service.get(), wanV2 || connectionV2);
        }
    }
    // The tree of a damaged text holds what came before the damage; the entries that stood
    // whole after it come from the forgiving reading.
    for (const auto& found : device_->salvaged) {
        // A salvaged entry carries only its connection device's type, so only that level can mark
        // it as version 2.
        bool connectionV2 = found.deviceType == wanConnectionDevice2Type;
        if (!isWanConnectionDevice(found.deviceType))
            continue;
        // Same type and control URL means a service already taken. The list grows as salvaged
        // entries are taken, so duplicates among them are skipped as well.
        bool known = false;
        for (const UPnPService* s : connectionServices_)
            known = known || (s->serviceType == found.service->serviceType &&
                              s->controlURL == found.service->controlURL);
        if (!known)
            consider(found.service.get(), connectionV2);
    }
    const bool none = connectionServices_.count() == 0;
    // A skipped version 2 service only needs the option when nothing usable was left; with version
    // 1 services found, needsIGD2_ stays false.
    needsIGD2_ = offersV2 && none;
    // Damage outranks the IGD:2 note; with services found the note is damaged, and without any it
    // is damagedNoService.
    if (device_->damaged) {
        note_ = none ? DescriptionNote::damagedNoService : DescriptionNote::damaged;
    } else if (needsIGD2_) {
        note_ = DescriptionNote::needsIGD2;
    } else if (none) {
        int upnp = 0;
        int tr064 = 0;
        countTypes(*device_, upnp, tr064);
        // tr064Only needs no UPnP type at all and at least one TR-064 type; a tree with neither
        // kind of type gets noService.
        note_ = upnp == 0 && tr064 > 0 ? DescriptionNote::tr064Only : DescriptionNote::noService;
    }
}

const char* UPnPRouter::noteText(DescriptionNote note) {
    return noteTexts[static_cast<int>(note)];
}

const char* UPnPRouter::noteName(DescriptionNote note) {
    return noteNames[static_cast<int>(note)];
}

// A damaged description that still gave services maps to none, as do noService and no note.
UPnPRouter::NoServiceReason UPnPRouter::noServiceReason() const {
    if (needsIGD2_)
        return NoServiceReason::needsIGD2;
    if (note_ == DescriptionNote::tr064Only)
        return NoServiceReason::tr064Only;
    if (note_ == DescriptionNote::damagedNoService)
        return NoServiceReason::damaged;
    return NoServiceReason::none;
}

} // namespace vel
