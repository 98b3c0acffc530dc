// SPDX-License-Identifier: MIT
#include "keep/LossNotices.h"

#include "keep/KeeperEvent.h"

namespace vel {

void LossNotices::lost(const std::string& key) {
    // insert reports a new key only once, so an item already lost is counted a single time until
    // back() removes it.
    if (lost_.insert(key).second)
        ++lostNow_;
}

void LossNotices::back(const std::string& key) {
    if (lost_.erase(key) > 0)
        ++backNow_;
}

bool LossNotices::tell(const std::string& text) {
    if (!changed())
        return false;
    lostNow_ = backNow_ = 0;
    if (tell_)
        tell_(text);
    return true;
}

void LossNotices::settle(KeeperEventRecord& events, std::uint64_t& notesAtTurn, const char* one,
                         const char* many) {
    if (!changed())
        return;
    // The turn noted no event of its own, or there is none yet: a counting event is noted, with
    // lost taking precedence, so 2 lost and 1 back says "2 <many> lost and not made again".
    if (events.notes() == notesAtTurn || !events.last()) {
        const int n = lostNow_ > 0 ? lostNow_ : backNow_;
        events.note(std::to_string(n) + " " + (n == 1 ? one : many) + " " +
                    (lostNow_ > 0 ? "lost and not made again" : "back"));
    }
    tell(events.last()->text);
    // Marks this turn's notes as told, so the next turn's check starts afresh.
    notesAtTurn = events.notes();
}

} // namespace vel
