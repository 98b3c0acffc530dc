// SPDX-License-Identifier: MIT
#pragma once

#include "keep/LogEvent.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vel {

// Something a keeper did or met that a person should see without reading its log: mappings
// restored after a router restart, a port another host took, a router lost or back, a saved set
// that does not read, its start.
struct KeeperEvent {
    std::string text;
    std::int64_t when = 0; // seconds since the epoch, 0 = none
    bool operator==(const KeeperEvent&) const = default;
};

// The keeper's last event for the saved set at savedSetPath; nullopt when none is recorded or it
// cannot be read.
std::optional<KeeperEvent> lastKeeperEvent(const std::string& savedSetPath);

// "restored 10 mappings after the router restarted, 12:03": the text and the local time (HH:MM,
// or the date too when not today).
std::string describe(const KeeperEvent& event, std::int64_t now);

// `when` as ISO 8601 in UTC ("2024-05-01T10:03:00Z"); empty for 0.
std::string isoUtc(std::int64_t when);

// The keeper's last event in a small file of its own beside the saved set ("<saved set>.event",
// mode 0600), so that the window and `velmora-cli saved` can show it. A file of its own rather
// than a member of the record of added mappings: only the running keeper writes it, last writer
// wins, so it needs no lock and never rewrites the list that decides what may be deleted, and a
// damaged one costs nothing but the line shown. Written when an event happens, never per check,
// and a repeat of the same text within a minute is not written again.
class KeeperEventRecord {
public:
    // A longer file is not one this program wrote.
    static constexpr long long maxFileBytes = 4096;
    // A longer text is cut at this many bytes (at a character boundary) when written and refused
    // when read.
    static constexpr std::size_t maxTextBytes = 400;
    static constexpr int formatVersion = 1;
    // The latest time a record may carry (the end of year 9999).
    static constexpr std::int64_t latest = 253402300799;

    static std::string pathFor(const std::string& savedSetPath) { return savedSetPath + ".event"; }

    using WallClock = std::function<std::int64_t()>;
    // Failures to write are reported through `log` once per distinct reason.
    KeeperEventRecord(std::string path, KeepLog log, WallClock wallClock = {});
    const std::string& path() const { return path_; }

    // Records `text` as the last event, now.
    void note(const std::string& text);
    // The last event this object recorded (also when it could not be written).
    const std::optional<KeeperEvent>& last() const { return last_; }
    // How many events were noted, repeats included (to tell whether a turn noted one).
    std::uint64_t notes() const { return notes_; }

    // The file's text, and its reading (exposed for tests and fuzzing): nullopt, with `error`,
    // when it is not a record of an event this program wrote.
    static std::string write(const KeeperEvent& event);
    static std::optional<KeeperEvent> read(const std::string& text, std::string& error);

private:
    std::string path_;
    KeepLog log_;
    WallClock wallClock_;
    std::optional<KeeperEvent> last_;
    std::int64_t lastWritten_ = 0;
    std::string lastError_;
    std::uint64_t notes_ = 0;
};

} // namespace vel
