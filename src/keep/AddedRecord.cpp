// SPDX-License-Identifier: MIT
#include "keep/AddedRecord.h"

#include "keep/RecordFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <set>

namespace vel {

namespace {

using Json = nlohmann::ordered_json;

// Every text of this file that people read, in one place.
const char* const texts[] = {
    "not valid JSON",                                   // 0
    "not a record of added mappings",                   // 1
    "written by a later version of velmora",            // 2
    "entry %d: \"%s\" is missing or of the wrong type", // 3
    "entry %d: the same mapping as an earlier one",     // 4
};
// Indexes into texts, in the same order as its entries; adding a text means changing both lists
// together.
enum { textSyntax, textNotRecord, textLaterVersion, textField, textDuplicate };

// Fills a text with the entry's 1-based number and a field name. The duplicate text has no %s, so
// `field` is ignored there. The result is cut to 255 characters.
std::string entryText(int text, int number, const char* field = "") {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, texts[text], number, field);
    return buffer;
}

// False when the member is absent or not a string; `out` is then left unchanged.
bool text(const Json& j, const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// The value is read as long long and range-checked before it is narrowed to int. A value such as
// 70000 or 2^40 is therefore rejected rather than wrapped. A float such as 80.0 fails
// is_number_integer.
bool number(const Json& j, const char* name, int low, int high, int& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer())
        return false;
    long long v = it->get<long long>();
    if (v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

// Any non-zero protocol is written as "UDP". For example ("uuid:x", 1, 8080, "") gives "uuid:x UDP
// 8080 ", ending in a space when the remote host is empty.
std::string mappingKey(const std::string& udn, int protocol, int externalPort,
                       const std::string& remoteHost) {
    return udn + " " + (protocol != 0 ? "UDP" : "TCP") + " " + std::to_string(externalPort) + " " +
           remoteHost;
}

// The ordered JSON type keeps members in the order they are set here, so every entry is written
// with the same field order.
std::string AddedRecord::write(const std::vector<AddedMapping>& entries) {
    Json list = Json::array();
    for (const AddedMapping& a : entries) {
        Json j = Json::object();
        j["router"] = a.udn;
        j["protocol"] = a.protocol != 0 ? "UDP" : "TCP";
        j["externalPort"] = a.externalPort;
        j["remoteHost"] = a.remoteHost;
        j["internalClient"] = a.internalClient;
        j["internalPort"] = a.internalPort;
        j["description"] = a.description;
        // A negative lease means "not known" and is left out. read() then keeps AddedMapping's
        // default of -1 for it.
        if (a.leaseAsked >= 0)
            j["leaseAsked"] = a.leaseAsked;
        if (a.leaseGranted >= 0)
            j["leaseGranted"] = a.leaseGranted;
        list.push_back(std::move(j));
    }
    Json doc = Json::object();
    doc["version"] = formatVersion;
    doc["added"] = std::move(list);
    // Indented by two spaces. Invalid UTF-8 from router text is replaced rather than thrown on, so
    // dumping the record does not fail on it.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Checks run in this order: syntax, outer shape, version, then each entry. The first failure
// empties `entries` and sets `error`, so a half-read list is never left behind.
bool AddedRecord::read(const std::string& source, std::vector<AddedMapping>& entries, std::string& error) {
    entries.clear();
    // With allow_exceptions false, bad input gives a discarded value instead of throwing.
    Json doc = Json::parse(source, nullptr, false);
    if (doc.is_discarded()) {
        error = texts[textSyntax];
        return false;
    }
    auto version = doc.is_object() ? doc.find("version") : doc.end();
    auto added = doc.is_object() ? doc.find("added") : doc.end();
    if (!doc.is_object() || version == doc.end() || !version->is_number_integer() || added == doc.end() ||
        !added->is_array()) {
        error = texts[textNotRecord];
        return false;
    }
    // Only a higher version gets the "later version" text. Zero, negative or other lower versions
    // count as not a record.
    if (version->get<long long>() != formatVersion) {
        error = texts[version->get<long long>() > formatVersion ? textLaterVersion : textNotRecord];
        return false;
    }
    // Keys seen so far, used to reject a second entry for the same router, protocol, external port
    // and remote host.
    std::set<std::string> keys;
    int n = 0;
    for (const Json& j : *added) {
        ++n;
        AddedMapping a;
        std::string protocol;
        const char* missing = nullptr;
        // Only the first bad field is named. router and internalClient must also be non-empty,
        // while remoteHost and description may be empty. Leases are checked only when present.
        if (!j.is_object())
            missing = "entry";
        else if (!text(j, "router", a.udn) || a.udn.empty())
            missing = "router";
        else if (!text(j, "protocol", protocol) || (protocol != "TCP" && protocol != "UDP"))
            missing = "protocol";
        else if (!number(j, "externalPort", 1, 65535, a.externalPort))
            missing = "externalPort";
        else if (!text(j, "remoteHost", a.remoteHost))
            missing = "remoteHost";
        else if (!text(j, "internalClient", a.internalClient) || a.internalClient.empty())
            missing = "internalClient";
        else if (!number(j, "internalPort", 1, 65535, a.internalPort))
            missing = "internalPort";
        else if (!text(j, "description", a.description))
            missing = "description";
        else if (j.contains("leaseAsked") && !number(j, "leaseAsked", 0, 0x7fffffff, a.leaseAsked))
            missing = "leaseAsked";
        else if (j.contains("leaseGranted") && !number(j, "leaseGranted", 0, 0x7fffffff, a.leaseGranted))
            missing = "leaseGranted";
        if (missing) {
            entries.clear();
            error = entryText(textField, n, missing);
            return false;
        }
        // The protocol check above lets only "TCP" or "UDP" through, so anything other than "UDP"
        // here is TCP.
        a.protocol = protocol == "UDP" ? 1 : 0;
        // key() reads a.protocol, so this test has to come after the line above sets it.
        if (!keys.insert(a.key()).second) {
            entries.clear();
            error = entryText(textDuplicate, n);
            return false;
        }
        entries.push_back(std::move(a));
    }
    return true;
}

namespace {
using File = RecordFile<AddedRecord, AddedMapping>;

// Copies the message into `error` only on failure; returns true when `e` holds no error.
bool done(const KeepError& e, std::string& error) {
    if (e)
        error = e.message;
    return !e;
}
} // namespace

bool AddedRecord::load(std::vector<AddedMapping>& out, std::string& error) const {
    return done(File(path_).load(out), error);
}

bool AddedRecord::update(const std::function<bool(std::vector<AddedMapping>&)>& change,
                         std::vector<AddedMapping>& now, std::string& error) const {
    // Replaced when it does not read: it counts as "nothing added" anyway.
    return done(File(path_).update(change, File::Unreadable::replace, now), error);
}

// Removes every entry with the same key, not just the first, then appends. The new entry ends up
// last, and the list keeps at most one entry per key.
void AddedRecord::put(std::vector<AddedMapping>& all, const AddedMapping& entry) {
    const std::string key = entry.key();
    std::erase_if(all, [&](const AddedMapping& a) { return a.key() == key; });
    all.push_back(entry);
}

} // namespace vel
