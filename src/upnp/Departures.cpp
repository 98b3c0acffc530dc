// SPDX-License-Identifier: MIT
#include "upnp/Departures.h"

#include "base/Translate.h"

namespace vel {

namespace {

// Each row is found by indexing with a Kind, so row k must describe Kind k and the rows must
// follow the enum's order.
const struct {
    const char* name;
    const char* text;
} table[Departures::kindCount] = {
    {"root-device-only", VELMORA_TRANSLATE_NOOP("Departures", "answers only upnp:rootdevice")},
    {"notify-only", VELMORA_TRANSLATE_NOOP("Departures", "answers no search, only announces itself")},
    {"dslforum-connection",
     VELMORA_TRANSLATE_NOOP("Departures", "names its connection service in the dslforum namespace")},
    {"dead-connection", VELMORA_TRANSLATE_NOOP("Departures", "has a dead connection")},
    {"permanent-leases-only", VELMORA_TRANSLATE_NOOP("Departures", "grants only permanent leases")},
    {"lease-form-refused", VELMORA_TRANSLATE_NOOP("Departures", "refuses one form of lease (402)")},
    {"lease-ignored", VELMORA_TRANSLATE_NOOP("Departures", "grants another lease than the one asked")},
    {"delete-kept", VELMORA_TRANSLATE_NOOP("Departures", "says deleted but keeps the mapping")},
    {"status-up", VELMORA_TRANSLATE_NOOP("Departures", "reports its connection as Up, not Connected")},
    {"conflict-as-501", VELMORA_TRANSLATE_NOOP("Departures", "reports a port conflict as 501 ActionFailed")},
    {"pcp-opcode-zero", VELMORA_TRANSLATE_NOOP("Departures", "answers PCP with opcode 0, not 128")},
};

} // namespace

// Keeps only the first detail of each kind, in the order first met: note(statusUp, "a") and then
// note(statusUp, "b") leave one entry with "a".
void Departures::note(Kind kind, const std::string& detail) {
    if (has(kind))
        return;
    entries_.push_back(Entry{kind, detail});
}

bool Departures::has(Kind kind) const {
    // A linear scan is enough here, because note() stores each kind at most once, so entries_
    // never holds more than kindCount entries.
    for (const Entry& e : entries_)
        if (e.kind == kind)
            return true;
    return false;
}

const char* Departures::name(Kind kind) {
    // A kind outside 0 to kindCount - 1, such as one cast from a stray int, gives an empty string
    // and does not read beyond the table.
    return kind >= 0 && kind < kindCount ? table[kind].name : "";
}

const char* Departures::text(Kind kind) {
    return kind >= 0 && kind < kindCount ? table[kind].text : "";
}

} // namespace vel
