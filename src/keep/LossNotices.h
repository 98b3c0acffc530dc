// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace vel {

class KeeperEventRecord;

// Which kept items the user was told are lost, so that a notice goes out once per item per
// change: when it is lost and cannot be made again (another host holds it, the router refuses
// it, the router stays unreachable), and when it is back. A keeper marks the items during a turn
// and tells at its end, with the text of its last event, so that the notice, the event and
// `saved` say the same.
class LossNotices {
public:
    using Tell = std::function<void(const std::string& text)>;

    explicit LossNotices(Tell tell = {}) : tell_(std::move(tell)) {}

    void lost(const std::string& key);
    void back(const std::string& key);
    // The item is no longer kept: nothing more is said about it.
    void forget(const std::string& key) { lost_.erase(key); }
    bool isLost(const std::string& key) const { return lost_.count(key) > 0; }

    // Items that changed since the last tell.
    int lostSinceTold() const { return lostNow_; }
    int backSinceTold() const { return backNow_; }
    bool changed() const { return lostNow_ + backNow_ > 0; }
    // Tells `text` when an item changed since the last tell; false when none did.
    bool tell(const std::string& text);
    // At the end of a turn that changed items: tells them with the turn's last event in `events`,
    // or, when the turn noted none since `notesAtTurn`, with one that counts them ("2 kept
    // mappings lost and not made again"; `one` and `many` name the items).
    void settle(KeeperEventRecord& events, std::uint64_t& notesAtTurn, const char* one, const char* many);

private:
    Tell tell_;
    std::set<std::string> lost_;
    int lostNow_ = 0;
    int backNow_ = 0;
};

} // namespace vel
