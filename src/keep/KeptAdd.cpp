// SPDX-License-Identifier: MIT
#include "keep/KeptAdd.h"

#include "keep/AtomicFile.h"
#include "keep/SavedListing.h"

#include "base/StdString.h"

namespace vel {

namespace {

// The edit put() makes, for the set as check() sees it.
void putEntry(std::vector<SavedMapping>& entries, const SavedMapping& entry) {
    // The first entry with the same key is replaced where it stands, so the set keeps its order;
    // only a key the set does not hold yet is appended at the end.
    for (SavedMapping& e : entries) {
        if (e.sameKey(entry)) {
            e = entry;
            return;
        }
    }
    entries.push_back(entry);
}

} // namespace

SavedMappingsProblem checkSavedEdit(const SavedMappings& set,
                                    const std::function<void(std::vector<SavedMapping>&)>& edit) {
    SavedMappingsProblem found;
    // update() takes the lock and reads the set; the change only looks and never writes.
    SavedMappings copy = set;
    // The edit runs on a copy of the entries, which is written to text and read back again, so an
    // edit that would write a set unable to read back is refused the way read() refuses it.
    SavedMappingsProblem p = copy.update([&](std::vector<SavedMapping>& entries) {
        std::vector<SavedMapping> changed = entries;
        edit(changed);
        const std::string text = SavedMappings::write(changed, nlohmann::ordered_json::object());
        std::vector<SavedMapping> back;
        nlohmann::ordered_json top;
        if (SavedMappingsProblem invalid = SavedMappings::read(text, back, top)) {
            found = invalid;
            return false;
        }
        // The same text, as it would be written, is tried at the set's path; an error there
        // becomes an unwritable problem carrying its system error code.
        if (KeepError error = AtomicFile::probeWrite(set.path(), text)) {
            found.kind = SavedMappingsProblem::unwritable;
            found.systemError = error.code;
        }
        return false;
    });
    // A problem that update() itself returns comes first; otherwise it is what the change found,
    // and empty when the edited set reads back and could be written.
    return p ? p : found;
}

SavedMappingsProblem KeptAdd::check(const SavedMapping& entry) const {
    return checkSavedEdit(set_, [&](std::vector<SavedMapping>& entries) { putEntry(entries, entry); });
}

KeptAdd::Saved KeptAdd::save(const SavedMapping& entry, const std::string& host, int leaseAsked,
                             int leaseGranted) const {
    Saved saved;
    // The put works on a copy of set_, since save() is const.
    saved.problem = SavedMappings(set_).put(entry);
    // After the put: a keeper drops record entries that its saved set does not hold.
    if (!saved.problem &&
        !recordAdded(set_.path(), entry, host, saved.recordError, leaseAsked, leaseGranted) &&
        saved.recordError.empty())
        saved.recordError = "the record of added mappings cannot be written";
    return saved;
}

KeptAdd::Outcome KeptAdd::add(UPnPRouter& router, const UPnPRouter::PortMapInfo& wanted,
                              const SavedMapping& entry) const {
    Outcome outcome;
    // A problem with the set returns before the router is touched, so added stays null and failure
    // stays unset.
    if ((outcome.problem = check(entry)))
        return outcome;
    const UPnPRouter::PortMapInfo* added = router.addPortMap(wanted);
    if (!added) {
        outcome.failure = router.lastFailure();
        return outcome;
    }
    const UPnPRouter::AddReport& lease = router.lastAdd();
    Saved saved = save(entry, str(added->internalClient), lease.leaseAsked, lease.leaseGranted);
    if (saved.problem) {
        outcome.problem = saved.problem;
        // The add is deleted again so that no mapping stands without its saved entry; it counts as
        // withdrawn only when the delete leaves no failure, and otherwise leftAdded is set and
        // failure says why the delete failed.
        router.deletePortMap(*added);
        outcome.failure = router.lastFailure();
        outcome.withdrawn = !outcome.failure;
        outcome.leftAdded = !outcome.withdrawn;
        return outcome;
    }
    outcome.added = added;
    outcome.recordError = std::move(saved.recordError);
    return outcome;
}

} // namespace vel
