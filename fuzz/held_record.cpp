// SPDX-License-Identifier: MIT
// The records beside the saved set as a damaged or hostile file may hold them (the held
// mappings, the keeper's last event): whatever reads must write back to a text that reads to
// the same contents, and the event's line must be one the window can show.
#include "keep/HeldRecord.h"
#include "keep/KeeperEvent.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void heldRecord(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(vel::HeldRecord::maxFileBytes))
        return;
    std::vector<vel::HeldEntry> entries;
    std::string error;
    if (!vel::HeldRecord::read(text, entries, error))
        return;
    std::vector<vel::HeldEntry> again;
    if (!vel::HeldRecord::read(vel::HeldRecord::write(entries), again, error) || again != entries)
        std::abort();
}

void keeperEvent(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(vel::KeeperEventRecord::maxFileBytes))
        return;
    std::string error;
    auto event = vel::KeeperEventRecord::read(text, error);
    if (!event)
        return;
    auto again = vel::KeeperEventRecord::read(vel::KeeperEventRecord::write(*event), error);
    if (!again || *again != *event || event->text.empty() ||
        event->text.size() > vel::KeeperEventRecord::maxTextBytes)
        std::abort();
    // Both times it can be shown as, today and on another day.
    if (vel::describe(*event, event->when).empty() || vel::describe(*event, 0).empty())
        std::abort();
    (void)vel::isoUtc(event->when);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    heldRecord(text);
    keeperEvent(text);
    return 0;
}
