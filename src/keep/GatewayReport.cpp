// SPDX-License-Identifier: MIT
#include "keep/GatewayReport.h"

#include "base/StdString.h"
#include "keep/GatewayProtocol.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <cctype>
#include <functional>
#include <optional>

namespace vel {

namespace {

using Json = nlohmann::ordered_json;

// The cast to unsigned char keeps isxdigit defined for bytes above 127.
bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Copies the device tree, embedded devices included, into JSON. The hiding and text passes then
// work on one uniform shape.
Json deviceJson(const UPnPDevice& device) {
    Json d = Json::object();
    d["deviceType"] = str(device.deviceType);
    d["friendlyName"] = str(device.friendlyName);
    d["manufacturer"] = str(device.manufacturer);
    d["modelName"] = str(device.modelName);
    d["modelNumber"] = str(device.modelNumber);
    d["serialNumber"] = str(device.serialNumber);
    d["UDN"] = str(device.UDN);
    Json services = Json::array();
    for (const auto& s : device.services) {
        Json j = Json::object();
        j["serviceType"] = str(s->serviceType);
        j["controlURL"] = str(s->controlURL);
        services.push_back(std::move(j));
    }
    d["services"] = std::move(services);
    Json devices = Json::array();
    for (const auto& embedded : device.devices)
        devices.push_back(deviceJson(*embedded));
    d["devices"] = std::move(devices);
    return d;
}

// The indent grows two spaces per level: depth 0 gives 2, depth 1 gives 4. Empty fields are
// skipped, but the device type, services and embedded devices are always printed.
void deviceText(const Json& d, int depth, std::string& out) {
    const std::string indent(static_cast<std::size_t>(2 + depth * 2), ' ');
    out += indent + "device " + d["deviceType"].get<std::string>() + "\n";
    for (const char* field :
         {"friendlyName", "manufacturer", "modelName", "modelNumber", "serialNumber", "UDN"}) {
        const std::string v = d[field].get<std::string>();
        if (!v.empty())
            out += indent + "  " + field + ": " + v + "\n";
    }
    for (const Json& s : d["services"])
        out += indent + "  service " + s["serviceType"].get<std::string>() + "  " +
               s["controlURL"].get<std::string>() + "\n";
    for (const Json& e : d["devices"])
        deviceText(e, depth + 1, out);
}

// Only non-empty serials are replaced, so a router that gives none still shows an empty one.
// Embedded devices are handled by recursion.
void hideSerials(Json& device) {
    if (!device["serialNumber"].get<std::string>().empty())
        device["serialNumber"] = GatewayReport::hiddenSerial;
    for (Json& e : device["devices"])
        hideSerials(e);
}

} // namespace

// Works in two passes: first any 17-character MAC text, then the last group of each UUID.
std::string GatewayReport::withoutMac(const std::string& text) {
    std::string out = text;
    // Six pairs of hex digits joined by ':' or '-'.
    for (std::size_t i = 0; i + 17 <= out.size(); ++i) {
        // A MAC has its first separator at offset 2, so other positions are rejected at once.
        const char sep = out[i + 2];
        if (sep != ':' && sep != '-')
            continue;
        bool mac = true;
        for (int k = 0; k < 6 && mac; ++k) {
            const std::size_t at = i + static_cast<std::size_t>(k) * 3;
            // Each pair must be two hex digits followed by the same separator, except the sixth
            // pair. Mixing ':' and '-' within one address does not match.
            mac = isHex(out[at]) && isHex(out[at + 1]) && (k == 5 || out[at + 2] == sep);
        }
        // The neighbours must not be hex digits, so a MAC-shaped slice of a longer hex run is left
        // alone. For example "a00:11:22:33:44:55" is skipped.
        if (mac && (i == 0 || !isHex(out[i - 1])) && (i + 17 == out.size() || !isHex(out[i + 17]))) {
            out.replace(i, 17, hiddenMac);
            // Steps to the placeholder's last character, so the loop's ++i resumes just past it
            // and the placeholder is not scanned again.
            i += std::string(hiddenMac).size() - 1;
        }
    }
    // The node part of a UUID (its last twelve hex digits) is the MAC address on many routers.
    for (std::size_t at = out.find("uuid:"); at != std::string::npos; at = out.find("uuid:", at + 1)) {
        // Skips "uuid:" and counts dash-separated hex groups, up to five; `last` holds where the
        // latest group starts.
        std::size_t p = at + 5;
        int groups = 0;
        std::size_t last = std::string::npos;
        while (groups < 5) {
            std::size_t start = p;
            while (p < out.size() && isHex(out[p]))
                ++p;
            if (p == start)
                break;
            ++groups;
            last = start;
            if (groups < 5 && p < out.size() && out[p] == '-')
                ++p;
            else
                break;
        }
        // Only a five-group UUID whose last group has exactly 12 hex digits is changed. For
        // example "uuid:…-001122334455" gets the placeholder in place of its last group.
        if (groups == 5 && p - last == 12)
            out.replace(last, 12, hiddenMac);
    }
    return out;
}

std::string GatewayReport::shown(const std::string& text) const {
    // In full mode nothing is replaced, not even MAC addresses.
    if (full_)
        return text;
    std::string out = text;
    for (const std::string& address : localAddresses_) {
        // An empty address would match at every position, so it is skipped.
        if (address.empty())
            continue;
        // Searching resumes past the placeholder after a replacement, and past the match after a
        // partial one. This keeps the loop moving forward.
        for (std::size_t at = out.find(address); at != std::string::npos; at = out.find(address, at)) {
            // Whole addresses only: 10.0.0.2 is no part of 10.0.0.21.
            const std::size_t end = at + address.size();
            const bool whole = (at == 0 || !std::isdigit(static_cast<unsigned char>(out[at - 1]))) &&
                               (end == out.size() || !std::isdigit(static_cast<unsigned char>(out[end])));
            if (!whole) {
                at = end;
                continue;
            }
            out.replace(at, address.size(), hiddenAddress);
            at += std::string(hiddenAddress).size();
        }
    }
    // MACs are hidden after the addresses, so the MAC pass sees the text with addresses already
    // replaced.
    return withoutMac(out);
}

// Builds one gateway entry by querying the router now, so the order of the calls below decides
// what each later call reports. Values are stored as they are; hiding happens in json().
void GatewayReport::addRouter(UPnPRouter& router, bool trial) {
    Json g = Json::object();
    g["protocol"] = gatewayProtocolName(GatewayProtocol::upnp);
    g["friendlyName"] = str(router.friendlyName());
    const UPnPDevice* device = router.device();
    g["location"] = device ? str(device->location) : "";
    // Remembered so that shown() replaces this address anywhere in the report.
    const std::string local = str(router.getLocalIP());
    if (!local.empty())
        localAddresses_.push_back(local);
    g["localAddress"] = local;

    const UPnPRouter::Heard& heard = router.heard();
    Json search = Json::object();
    search["answeredAs"] = str(heard.searchTarget);
    search["reply"] = heard.reply;
    search["rootDevice"] = heard.rootDevice;
    search["notify"] = heard.notify;
    g["search"] = std::move(search);

    Json description = Json::object();
    description["note"] = UPnPRouter::noteName(router.descriptionNote());
    description["damaged"] = device && device->damaged;
    if (device)
        description["root"] = deviceJson(*device);
    g["description"] = std::move(description);

    // The address first: which connection is dead shows there, and the status then comes from
    // the chosen one.
    const std::string external = str(router.getExternalIPAddress());
    g["externalAddress"] = external;
    Json connections = Json::array();
    UPnPService* chosen = router.chosenConnection();
    for (UPnPService* service : router.connectionServices()) {
        Json c = Json::object();
        c["serviceType"] = str(service->serviceType);
        c["controlURL"] = str(service->controlURL);
        UPnPRouter::StatusInfo status;
        UPnPFailure failure;
        // When the status query fails, an empty status is kept along with the failure text; text()
        // shows this as "no answer".
        if (router.getStatusInfo(*service, status, &failure)) {
            c["status"] = str(status.connectionStatus);
            c["lastConnectionError"] = str(status.lastConnectionError);
            c["uptime"] = status.uptime;
        } else {
            c["status"] = "";
            c["statusFailure"] = str(failure.text());
        }
        c["externalAddress"] = "";
        // Taken from the router's known connections: "no answer" when that connection was asked
        // and did not answer, and left empty when the service is not among them.
        for (const UPnPRouter::Connection& known : router.connections())
            if (known.service == service)
                c["externalAddress"] = known.answered ? str(known.externalIP) : std::string("no answer");
        c["dead"] = router.isDead(service);
        c["chosen"] = service == chosen;
        connections.push_back(std::move(c));
    }
    g["connections"] = std::move(connections);

    Json listing = Json::object();
    Array<UPnPRouter::PortMapInfo> maps;
    // The listing is tried only with a connection service. Otherwise it stays an empty object and
    // text() prints no listing line.
    if (router.connectionServices().count() > 0) {
        router.getPortMaps(maps);
        listing["method"] = router.listingMethod();
        listing["mappings"] = maps.count();
        listing["failure"] = router.lastFailure() ? str(router.lastFailure().text()) : std::string();
    }
    g["listing"] = std::move(listing);

    // The trial runs only when asked for, with a connection service, and with a local address for
    // the mapping to point at.
    if (trial && router.connectionServices().count() > 0 && !local.empty()) {
        int port = trialPortFrom;
        // Starts at trialPortFrom and steps past every port the listing already holds with
        // protocol 0. The search does not go beyond 65535.
        for (bool taken = true; taken && port < 65535;) {
            taken = false;
            for (const UPnPRouter::PortMapInfo& m : maps)
                taken = taken || (m.externalPort == port && m.protocol == 0);
            if (taken)
                ++port;
        }
        Json t = Json::object();
        t["protocol"] = "TCP";
        t["externalPort"] = port;
        t["leaseAsked"] = trialLease;
        // The same port is used inside and outside, with a lease of trialLease seconds, pointing
        // at this computer's address.
        UPnPRouter::PortMapInfo wanted("velmora report trial", "", port, local.c_str(), port, 0, trialLease,
                                       true);
        const UPnPRouter::PortMapInfo* added = router.addPortMap(wanted);
        t["added"] = added != nullptr;
        if (!added) {
            t["addFailure"] = str(router.lastFailure().text());
        } else {
            const UPnPRouter::AddReport& lease = router.lastAdd();
            t["leaseGranted"] = lease.leaseGranted;
            t["listed"] = lease.listed;
            t["leaseNote"] = str(UPnPRouter::leaseNote(lease).english());
            const UPnPRouter::PortMapInfo key = *added;
            router.deletePortMap(key);
            // The delete counts as done when lastFailure() is empty right after it.
            t["deleted"] = !router.lastFailure();
            if (router.lastFailure())
                t["deleteFailure"] = str(router.lastFailure().text());
        }
        g["trial"] = std::move(t);
    }

    Json departures = Json::array();
    for (const Departures::Entry& e : router.departures().entries()) {
        Json d = Json::object();
        d["name"] = Departures::name(e.kind);
        d["text"] = Departures::text(e.kind);
        d["detail"] = e.detail;
        departures.push_back(std::move(d));
    }
    g["departures"] = std::move(departures);
    gateways_.push_back(std::move(g));
}

// Probes the gateway now. The only departure it can record is the opcode-zero one the probe
// reports.
void GatewayReport::addPortControl(const PortControlGateway& gateway) {
    Json g = Json::object();
    g["protocol"] = gateway.protocolName();
    g["address"] = gateway.address.text();
    g["externalAddress"] = gateway.externalAddress ? gateway.externalAddress->text() : std::string();
    g["epoch"] = gateway.epoch;
    PortControl control(gateway.address);
    PortControlFailure failure;
    std::optional<PortControl::Probe> probe = control.probe(failure);
    Json departures = Json::array();
    if (probe && probe->opcodeZero) {
        Json d = Json::object();
        d["name"] = Departures::name(Departures::pcpOpcodeZero);
        d["text"] = Departures::text(Departures::pcpOpcodeZero);
        d["detail"] = "";
        departures.push_back(std::move(d));
    }
    // probeFailure is set only when the probe gave no result; text() checks for this key.
    if (!probe)
        g["probeFailure"] = failure.text();
    g["departures"] = std::move(departures);
    gateways_.push_back(std::move(g));
}

// Works on a copy, so the stored entries keep their raw values and each call hides them afresh.
Json GatewayReport::json() const {
    Json doc = Json::object();
    Json gateways = gateways_;
    for (Json& g : gateways) {
        // Serial numbers are hidden by field, because they are not found by pattern as addresses
        // and MACs are.
        if (!full_ && g.contains("description") && g["description"].contains("root"))
            hideSerials(g["description"]["root"]);
    }
    // Every text through the placeholders.
    std::function<void(Json&)> hide = [&](Json& j) {
        // Strings are rewritten in place and arrays and objects are walked recursively. Object
        // keys, numbers and booleans are left as they are.
        if (j.is_string())
            j = shown(j.get<std::string>());
        else if (j.is_structured())
            for (Json& child : j)
                hide(child);
    };
    hide(gateways);
    doc["full"] = full_;
    doc["gateways"] = std::move(gateways);
    if (!portControlFailure_.empty())
        doc["portControlFailure"] = portControlFailure_;
    return doc;
}

std::string GatewayReport::text() const {
    // Rendered from json(), so the text shows exactly the hidden values the JSON output would.
    const Json doc = json();
    std::string out;
    if (doc["gateways"].empty())
        out += "no gateway answered\n";
    int n = 0;
    for (const Json& g : doc["gateways"]) {
        if (n++ > 0)
            out += "\n";
        out += "gateway " + std::to_string(n) + ": " + g["protocol"].get<std::string>();
        // Any entry that is not UPnP came from addPortControl, which sets address, externalAddress
        // and possibly probeFailure.
        if (g["protocol"] != gatewayProtocolName(GatewayProtocol::upnp)) {
            out += " at " + g["address"].get<std::string>() + "\n";
            out += "  external address: " + g["externalAddress"].get<std::string>() + "\n";
            if (g.contains("probeFailure"))
                out += "  probe: " + g["probeFailure"].get<std::string>() + "\n";
        } else {
            out += " \"" + g["friendlyName"].get<std::string>() + "\"\n";
            out += "  description: " + g["location"].get<std::string>() + "\n";
            out += "  this computer's address towards it: " + g["localAddress"].get<std::string>() + "\n";
            const Json& s = g["search"];
            std::string how;
            // A direct reply takes precedence, then an answer to the root-device search only, then
            // a NOTIFY alone. With none of these the description was already known.
            if (s["reply"].get<bool>())
                how = "answered the search as " + s["answeredAs"].get<std::string>();
            else if (s["rootDevice"].get<bool>())
                how = "answered only the search for upnp:rootdevice";
            else if (s["notify"].get<bool>())
                how = "heard only by its NOTIFY ssdp:alive as " + s["answeredAs"].get<std::string>();
            else
                how = "not searched for (known description)";
            // A NOTIFY heard as well as an answer is added as a note.
            if (s["notify"].get<bool>() && (s["reply"].get<bool>() || s["rootDevice"].get<bool>()))
                how += ", and announced itself";
            out += "  search: " + how + "\n";
            const Json& d = g["description"];
            if (!d["note"].get<std::string>().empty())
                out += "  description note: " + d["note"].get<std::string>() + "\n";
            if (d.contains("root"))
                deviceText(d["root"], 0, out);
            out += "  external address: " + g["externalAddress"].get<std::string>() + "\n";
            for (const Json& c : g["connections"]) {
                out += "  connection " + c["serviceType"].get<std::string>() + " " +
                       c["controlURL"].get<std::string>() + "\n";
                out +=
                    "    status: " +
                    (c.contains("statusFailure") ? "no answer (" + c["statusFailure"].get<std::string>() + ")"
                                                 : c["status"].get<std::string>()) +
                    ", external address: " + c["externalAddress"].get<std::string>() +
                    (c["dead"].get<bool>() ? ", dead" : "") + (c["chosen"].get<bool>() ? ", chosen" : "") +
                    "\n";
            }
            if (g.contains("trial")) {
                const Json& t = g["trial"];
                out += "  trial mapping: TCP " + std::to_string(t["externalPort"].get<int>()) +
                       ", lease asked " + std::to_string(t["leaseAsked"].get<int>()) + " s: ";
                // addFailure exists only when the add failed, and deleteFailure only when the
                // delete did, matching how addRouter fills them.
                if (!t["added"].get<bool>()) {
                    out += "not added (" + t["addFailure"].get<std::string>() + ")\n";
                } else {
                    out += "added, lease granted " + std::to_string(t["leaseGranted"].get<int>()) + " s" +
                           (t["leaseNote"].get<std::string>().empty()
                                ? ""
                                : " (" + t["leaseNote"].get<std::string>() + ")") +
                           (t["deleted"].get<bool>()
                                ? ", deleted again"
                                : ", NOT deleted (" + t["deleteFailure"].get<std::string>() + ")") +
                           "\n";
                }
            }
            const Json& l = g["listing"];
            // `method` is present only when the router had a connection service to list mappings
            // from.
            if (l.contains("method"))
                out +=
                    "  listing: " + l["method"].get<std::string>() + ", " +
                    std::to_string(l["mappings"].get<int>()) + " mappings" +
                    (l["failure"].get<std::string>().empty() ? "" : ", " + l["failure"].get<std::string>()) +
                    "\n";
        }
        if (g["departures"].empty()) {
            out += "  departures from the standard: none met\n";
        } else {
            out += "  departures from the standard:\n";
            for (const Json& dep : g["departures"])
                out += "    " + dep["text"].get<std::string>() +
                       (dep["detail"].get<std::string>().empty()
                            ? ""
                            : " (" + dep["detail"].get<std::string>() + ")") +
                       "\n";
        }
    }
    if (doc.contains("portControlFailure"))
        out += "\nPCP and NAT-PMP: " + doc["portControlFailure"].get<std::string>() + "\n";
    // The note appears only when placeholders were used, that is, outside full mode.
    if (!full_)
        out +=
            "\n(this computer's addresses, serial numbers and MAC addresses are replaced by placeholders)\n";
    return out;
}

} // namespace vel
