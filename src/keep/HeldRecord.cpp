// SPDX-License-Identifier: MIT
#include "keep/HeldRecord.h"

#include "keep/RecordFile.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

namespace vel {

namespace {

using Json = nlohmann::ordered_json;

// Pinhole is the only kind with its own word; every other kind is written and keyed as "mapping",
// which read() also accepts.
const char* kindName(HeldEntry::Kind kind) { return kind == HeldEntry::Kind::pinhole ? "pinhole" : "mapping"; }

// Fills out only when the member exists and is a JSON string. An empty string still counts as
// present, so callers that need content test for emptiness themselves.
bool text(const Json& j, const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// Accepts only integer JSON numbers within [low, high], both ends included. Floats, strings,
// booleans and out-of-range values fail, and out is left untouched.
bool number(const Json& j, const char* name, long long low, long long high, long long& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer())
        return false;
    // An unsigned value above the largest long long would come out wrong if read as signed, so it
    // becomes high + 1, which the range check below always rejects. For example, 2^64 - 1 would
    // otherwise read as -1 and pass a low of -1.
    long long v = it->is_number_unsigned() && it->get<unsigned long long>() >
                                                  static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                      ? high + 1
                      : it->get<long long>();
    if (v < low || v > high)
        return false;
    out = v;
    return true;
}

// Ports run from 1 to 65535, so a port of 0 in the record fails its entry.
bool port(const Json& j, const char* name, int& out) {
    long long v = 0;
    if (!number(j, name, 1, 65535, v))
        return false;
    out = static_cast<int>(v);
    return true;
}

// The protocol is read once, here; the record keeps its words.
bool protocolOf(const Json& j, const char* name, GatewayProtocol& out) {
    std::string words;
    if (!text(j, name, words))
        return false;
    // Words that parseGatewayProtocol does not know give an empty optional, which fails the field.
    auto parsed = parseGatewayProtocol(words);
    if (!parsed)
        return false;
    out = *parsed;
    return true;
}

// Exactly 24 hex digits in either case, the text of a 96-bit PCP nonce.
bool isNonce(const std::string& s) {
    if (s.size() != 24)
        return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

// read() refuses duplicate keys, and put() and drop() match on them. The key leaves out the
// internal client and port, and any nonzero protocol reads as UDP. For example, gateway "gw" with
// a UDP mapping on external port 8080 gives "gw mapping UDP 8080".
std::string HeldEntry::key() const {
    return gateway + " " + kindName(kind) + " " + (protocol != 0 ? "UDP" : "TCP") + " " +
           std::to_string(externalPort);
}

// location, nonce and uniqueId are written only when set (non-empty, or uniqueId >= 0), matching
// read(), which takes those three as optional. All other fields are always written.
std::string HeldRecord::write(const std::vector<HeldEntry>& entries) {
    Json list = Json::array();
    for (const HeldEntry& e : entries) {
        Json j = Json::object();
        j["kind"] = kindName(e.kind);
        j["gateway"] = e.gateway;
        j["via"] = gatewayProtocolName(e.via);
        if (!e.location.empty())
            j["location"] = e.location;
        j["protocol"] = e.protocol != 0 ? "UDP" : "TCP";
        j["internalClient"] = e.internalClient;
        j["internalPort"] = e.internalPort;
        j["externalPort"] = e.externalPort;
        j["externalAddress"] = e.externalAddress;
        j["remoteHost"] = e.remoteHost;
        j["description"] = e.description;
        j["lifetime"] = e.lifetime;
        j["expires"] = e.expires;
        if (!e.nonce.empty())
            j["nonce"] = e.nonce;
        if (e.uniqueId >= 0)
            j["uniqueId"] = e.uniqueId;
        j["keep"] = e.keep;
        list.push_back(std::move(j));
    }
    Json doc = Json::object();
    doc["version"] = formatVersion;
    doc["held"] = std::move(list);
    // Indents by two spaces and replaces invalid UTF-8 in any string instead of throwing, so a bad
    // description cannot make the write fail. The text ends with a newline.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool HeldRecord::read(const std::string& source, std::vector<HeldEntry>& entries, std::string& error) {
    entries.clear();
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    Json doc = Json::parse(source, nullptr, false);
    if (doc.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    auto version = doc.is_object() ? doc.find("version") : doc.end();
    auto held = doc.is_object() ? doc.find("held") : doc.end();
    if (!doc.is_object() || version == doc.end() || !version->is_number_integer() || held == doc.end() ||
        !held->is_array()) {
        error = "not a record of held mappings";
        return false;
    }
    // A higher version gets its own message, saying a later program wrote the record. A lower
    // version is reported like any foreign file.
    if (version->get<long long>() != formatVersion) {
        error = version->get<long long>() > formatVersion ? "written by a later version of velmora"
                                                          : "not a record of held mappings";
        return false;
    }
    std::set<std::string> keys;
    int n = 0;
    // Fields are checked in a fixed order, and only the first that fails is reported. n counts
    // from 1, so the message names the entry's position as a person counts it in the file.
    for (const Json& j : *held) {
        ++n;
        HeldEntry e;
        std::string kind, protocol;
        long long internalPort = 0;
        const char* bad = nullptr;
        // Found before the chain so that the last check and the assignment of keep below use the
        // same iterator. It is dereferenced only after every check has passed.
        auto it = j.is_object() ? j.find("keep") : j.end();
        if (!j.is_object())
            bad = "entry";
        else if (!text(j, "kind", kind) || (kind != "mapping" && kind != "pinhole"))
            bad = "kind";
        else if (!text(j, "gateway", e.gateway) || e.gateway.empty())
            bad = "gateway";
        else if (!protocolOf(j, "via", e.via))
            bad = "via";
        else if (!text(j, "protocol", protocol) || (protocol != "TCP" && protocol != "UDP"))
            bad = "protocol";
        else if (!text(j, "internalClient", e.internalClient) || e.internalClient.empty())
            bad = "internalClient";
        else if (!number(j, "internalPort", 1, 65535, internalPort))
            bad = "internalPort";
        else if (!port(j, "externalPort", e.externalPort))
            bad = "externalPort";
        else if (!text(j, "externalAddress", e.externalAddress))
            bad = "externalAddress";
        else if (!text(j, "remoteHost", e.remoteHost))
            bad = "remoteHost";
        else if (!text(j, "description", e.description))
            bad = "description";
        else if (!number(j, "lifetime", 0, std::numeric_limits<std::uint32_t>::max(), e.lifetime))
            bad = "lifetime";
        else if (!number(j, "expires", 0, std::numeric_limits<long long>::max(), e.expires))
            bad = "expires";
        else if (j.contains("location") && !text(j, "location", e.location))
            bad = "location";
        // A PCP entry cannot be renewed or deleted without its nonce, a UPnP pinhole without its id.
        else if ((j.contains("nonce") && (!text(j, "nonce", e.nonce) || !isNonce(e.nonce))) ||
                 (e.via == GatewayProtocol::pcp && e.nonce.empty()))
            bad = "nonce";
        else if ((j.contains("uniqueId") &&
                  !number(j, "uniqueId", 0, std::numeric_limits<int>::max(), e.uniqueId)) ||
                 (e.via == GatewayProtocol::upnp && e.uniqueId < 0))
            bad = "uniqueId";
        else if (it == j.end() || !it->is_boolean())
            bad = "keep";
        // One bad entry rejects the whole record and leaves entries empty, so a caller never acts
        // on part of a file.
        if (bad) {
            entries.clear();
            error = "entry " + std::to_string(n) + ": \"" + bad + "\" is missing or not valid";
            return false;
        }
        e.kind = kind == "pinhole" ? HeldEntry::Kind::pinhole : HeldEntry::Kind::mapping;
        e.protocol = protocol == "UDP" ? 1 : 0;
        e.internalPort = static_cast<int>(internalPort);
        e.keep = it->get<bool>();
        // A duplicate fails the record as well. For example, two UDP mappings on the same gateway
        // and external port 8080 collide even when their internal clients differ.
        if (!keys.insert(e.key()).second) {
            entries.clear();
            error = "entry " + std::to_string(n) + ": the same mapping as an earlier one";
            return false;
        }
        entries.push_back(std::move(e));
    }
    return true;
}

namespace {
using File = RecordFile<HeldRecord, HeldEntry>;

// Turns a KeepError into this class's shape of a bool plus a message. error is written only on
// failure.
bool done(const KeepError& e, std::string& error) {
    if (e)
        error = e.message;
    return !e;
}
} // namespace

bool HeldRecord::load(std::vector<HeldEntry>& out, std::string& error) const {
    return done(File(path_).load(out), error);
}

bool HeldRecord::update(const std::function<bool(std::vector<HeldEntry>&)>& change, std::string& error) const {
    std::vector<HeldEntry> now;
    // The update runs with File::Unreadable::fail. The list left in now is not used by this
    // method.
    return done(File(path_).update(change, File::Unreadable::fail, now), error);
}

// Erases any entry with the same key and then appends, so a replaced entry moves to the end of the
// list. The change always reports true.
bool HeldRecord::put(const HeldEntry& entry, std::string& error) const {
    return update(
        [&](std::vector<HeldEntry>& all) {
            const std::string key = entry.key();
            std::erase_if(all, [&](const HeldEntry& e) { return e.key() == key; });
            all.push_back(entry);
            return true;
        },
        error);
}

// The change reports true only when something was erased, so a key that is not in the record
// counts as no change.
bool HeldRecord::drop(const std::string& key, std::string& error) const {
    return update(
        [&](std::vector<HeldEntry>& all) { return std::erase_if(all, [&](const HeldEntry& e) { return e.key() == key; }) > 0; },
        error);
}

} // namespace vel
