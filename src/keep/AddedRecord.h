// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vel {

// A mapping's identity on a router: the router's UDN, protocol (0 TCP, 1 UDP), external port and
// remote host.
std::string mappingKey(const std::string& udn, int protocol, int externalPort, const std::string& remoteHost);

// One mapping a keeper added, as the router should still hold it: the keeper deletes a mapping
// only while the router holds it for exactly this internal client, port and description. Apart
// from SavedMapping because it is what was added (the host it went to, resolved), not what is
// wanted: only these fields, so that a delete is safe.
struct AddedMapping {
    std::string udn;
    int protocol = 0; // 0 TCP, 1 UDP
    int externalPort = 0;
    std::string remoteHost;
    std::string internalClient;
    int internalPort = 0;
    std::string description;
    // The lease asked and the lease the router granted, read back, in seconds; -1 where not
    // known (records of earlier versions). Written only when known, so earlier versions read
    // the file as before.
    int leaseAsked = -1;
    int leaseGranted = -1;

    std::string key() const { return mappingKey(udn, protocol, externalPort, remoteHost); }
    // The same mapping: what a delete compares. The leases say how it was made, not what it is.
    bool operator==(const AddedMapping& o) const {
        return udn == o.udn && protocol == o.protocol && externalPort == o.externalPort &&
               remoteHost == o.remoteHost && internalClient == o.internalClient &&
               internalPort == o.internalPort && description == o.description;
    }
};

// What the keepers of one saved set added, in a small JSON file beside it
// ("<saved set>.added", mode 0600): without it a keeper that restarts would take the mapping it
// made for this computer's old address for another host's and leave it in place for ever.
// Replaced whole under a lock (see AtomicFile), so a keeper and a "keep --once" beside it keep
// each other's records. A file that is missing or does not read counts as "nothing added": the
// cost is a mapping left behind, never one deleted that the keeper did not add.
class AddedRecord {
public:
    // A longer file is not a record this program wrote.
    static constexpr long long maxFileBytes = 1 << 20;
    static constexpr int formatVersion = 1;

    // The record of the saved set at `savedSetPath`.
    static std::string pathFor(const std::string& savedSetPath) { return savedSetPath + ".added"; }

    explicit AddedRecord(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Reads the record; a missing file is an empty one. False with `error` (naming the file)
    // when it cannot be read or is not a record; `out` is then empty.
    bool load(std::vector<AddedMapping>& out, std::string& error) const;
    // Under the lock: reads the record (one that does not read as empty), lets `change` edit it
    // and writes it back when `change` returns true. `now` receives the record as it stands
    // afterwards. False with `error` when it could not be written (then `now` is the record as
    // read, which is still the file's).
    bool update(const std::function<bool(std::vector<AddedMapping>&)>& change, std::vector<AddedMapping>& now,
                std::string& error) const;

    // Puts `entry` in place of the one with its key in `all`, or adds it: the edit every add
    // makes to the record.
    static void put(std::vector<AddedMapping>& all, const AddedMapping& entry);

    // The file's text, and its reading (exposed for tests and fuzzing).
    static std::string write(const std::vector<AddedMapping>& entries);
    static bool read(const std::string& text, std::vector<AddedMapping>& entries, std::string& error);

private:
    std::string path_;
};

} // namespace vel
