// SPDX-License-Identifier: MIT
#pragma once

#include "keep/PortMapping.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vel {

// The router a saved mapping belongs to. The UDN decides; name and location are hints
// (the location is where its description was last found, so it can be fetched without a search).
struct SavedRouter {
    std::string udn;
    std::string friendlyName;
    std::string location;
    bool operator==(const SavedRouter&) const = default;
};

// One entry of the saved set. Apart from PortMapping because it adds the router's identity (and
// the fields this version does not know, kept through a rewrite); the mapping inside is plain.
struct SavedMapping {
    SavedRouter router;
    // internalClient empty: this computer's address towards the router, whatever it is now.
    PortMapping mapping;
    // Fields of the entry, and of its router, that this version does not know, kept as they were.
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    nlohmann::ordered_json routerUnknown = nlohmann::ordered_json::object();

    bool thisComputer() const { return mapping.internalClient.empty(); }
    // The same router (UDN) and the same key on it (remote host, external port, protocol).
    bool sameKey(const SavedMapping& other) const;
    bool operator==(const SavedMapping&) const = default;
};

// Why the saved set could not be read or written.
struct SavedMappingsProblem {
    enum Kind {
        none,
        unreadable, // the file (or its folder, or its lock) could not be opened or read
        syntax,     // not JSON: line and column say where
        invalid,    // JSON, but not a saved set: message says which entry and field
        unwritable, // the new version could not be written; the old one is still in place
    };
    Kind kind = none;
    int line = 0;   // syntax: 1-based
    int column = 0; // syntax: 1-based, in bytes
    int systemError = 0;
    std::string message; // the detail, English

    explicit operator bool() const { return kind != none; }
    // One line for people, naming the file, e.g.
    // "/home/a/.config/velmora/mappings.json:3:7: not valid JSON: ..."
    std::string text(const std::string& path) const;
};

// The user's saved port mappings, one JSON file (by default
// $XDG_CONFIG_HOME/velmora/mappings.json). Every change is a read-modify-write under an advisory
// lock (flock on "<file>.lock"), written to a temporary file in the same folder, synced and
// renamed over the old one: writers in several processes never lose each other's edits and a
// reader never sees half a file. A file that cannot be read as a saved set is never rewritten.
// Unknown fields, at the top and in entries, survive every rewrite.
class SavedMappings {
public:
    // A longer file is refused as invalid: the set is written by people and by this program.
    static constexpr long long maxFileBytes = 4 << 20;

    // A cheap fingerprint of the file: it differs after every write (rename gives a new inode).
    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    // What load() found.
    struct Contents {
        std::vector<SavedMapping> entries; // in file order
        Stamp stamp;                       // of the file that was read
        SavedMappingsProblem problem;      // entries empty when set
    };

    // The change a caller makes under the lock; returns false to leave the file as it is.
    using Change = std::function<bool(std::vector<SavedMapping>& entries)>;

    // The default place: $XDG_CONFIG_HOME/velmora/mappings.json, $HOME/.config/velmora/mappings.json
    // when XDG_CONFIG_HOME is unset or not absolute; empty when neither can be found.
    static std::string defaultPath();

    // The set at the default place, or at `path` (the system service names its own file).
    SavedMappings();
    explicit SavedMappings(std::string path);

    const std::string& path() const { return path_; }

    // Reads the set without the lock (a writer's rename is atomic). A missing file is an empty set.
    Contents load() const;

    // Under the lock: reads the set, lets `change` edit it, writes it back when `change` returns
    // true. Creates the folder and the file as needed (mode 0600: the set may name addresses).
    // Nothing is written when the file cannot be read as a saved set, nor when the changed set
    // would not read back (an entry without a UDN or with port 0: kind invalid).
    SavedMappingsProblem update(const Change& change);

    // update() for the common edits. put: adds `entry`, or replaces the entry with the same key
    // (keeping its unknown fields when `entry` has none). remove: drops the entries with the key
    // of `entry`; `removed` (when given) receives how many.
    SavedMappingsProblem put(const SavedMapping& entry);
    SavedMappingsProblem remove(const SavedMapping& key, int* removed = nullptr);
    // The same for several entries in one update: all of them are written, or none.
    SavedMappingsProblem put(const std::vector<SavedMapping>& entries);
    SavedMappingsProblem remove(const std::vector<SavedMapping>& keys, int* removed = nullptr);
    // update() that records `location` as the description location of every entry of the router
    // `udn` (found again elsewhere by a search); nothing is written when all say so already.
    SavedMappingsProblem relocate(const std::string& udn, const std::string& location);

    // The file's fingerprint now; changedSince is true when it differs from `stamp`.
    Stamp stamp() const;
    bool changedSince(const Stamp& stamp) const { return !(this->stamp() == stamp); }

    // The entries of one router (by UDN), in file order.
    static std::vector<SavedMapping> ofRouter(const std::vector<SavedMapping>& entries,
                                              const std::string& udn);

    // The JSON text of a set (what update writes) and its reading; exposed for tests and fuzzing.
    // `top` carries the unknown top-level members (read fills it, write adds them back).
    static std::string write(const std::vector<SavedMapping>& entries, const nlohmann::ordered_json& top);
    static SavedMappingsProblem read(const std::string& text, std::vector<SavedMapping>& entries,
                                     nlohmann::ordered_json& top);

    // One entry as the file holds it (also what the CLI shows of it).
    static nlohmann::ordered_json toJson(const SavedMapping& entry);

    // The word in the file for "this computer" as internal host.
    static constexpr const char* thisComputerText = "this computer";
    // The current file format; a file of a later version is refused (not rewritten).
    static constexpr int formatVersion = 1;

private:
    std::string path_;
};

// Tells who keeps a saved set: a running keeper holds a write lock (an open-file-description
// lock) on "<saved set>.keeper", which holds its process id as text. The window and a second
// keeper look at the lock without taking it, so neither can keep a keeper from starting.
class KeeperLock {
public:
    // Whether a keeper holds the saved set at `savedSetPath`; `pid` receives its process id when
    // the file names one (0 otherwise).
    static bool held(const std::string& savedSetPath, long* pid = nullptr);

    KeeperLock() = default;
    ~KeeperLock();
    KeeperLock(const KeeperLock&) = delete;
    KeeperLock& operator=(const KeeperLock&) = delete;

    // Takes the lock for this process (creating the folder and the file as needed) and writes
    // this process's id into it. False with `error` set when another keeper holds it or the
    // file cannot be made.
    bool acquire(const std::string& savedSetPath, std::string& error);

private:
    int fd_ = -1;
};

} // namespace vel
