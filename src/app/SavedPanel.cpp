// SPDX-License-Identifier: MIT
// The saved-set and keeper panel: the saved set's state for the listed router, its edits, the keeper.
#include "SavedPanel.h"

#include "QtText.h"
#include "keep/KeeperEvent.h"
#include "keep/KeptAdd.h"
#include "keep/KnownRouter.h"
#include "keep/PortMapping.h"
#include "ui_Velmora.h"

#include <QLabel>
#include <QStringList>

#include <ctime>

using PortMapInfo = vel::UPnPRouter::PortMapInfo;

// The panel stores both pointers without owning them; the window keeps them alive as long as the
// panel.
SavedPanel::SavedPanel(Ui::VelmoraClass* ui, QLabel* keeperStatus) : ui_(ui), keeperStatus_(keeperStatus) {}

std::string SavedPanel::heldPath() const {
    // With no place for the saved set, no held record path is derived either; callers take the
    // empty string as "none".
    return set_.path().empty() ? std::string() : vel::HeldRecord::pathFor(set_.path());
}

// Loads the set from disk on each call; an entry without a UDN or a description location cannot be
// opened again, so the next one is tried.
std::optional<vel::SavedRouter> SavedPanel::firstRouter() const {
    if (set_.path().empty())
        return std::nullopt;
    const vel::SavedMappings::Contents contents = set_.load();
    for (const vel::SavedMapping& entry : contents.entries)
        if (!entry.router.udn.empty() && !entry.router.location.empty())
            return entry.router;
    return std::nullopt;
}

void SavedPanel::setListed(const vel::UPnPRouter* router, const std::string& local) {
    // listed_ carries whether there is a router; for null the router and address are reset, so
    // read() compares nothing stale.
    listed_ = router != nullptr;
    listedRouter_ = router ? vel::savedRouterOf(*router) : vel::SavedRouter();
    listedLocal_ = router ? local : std::string();
}

void SavedPanel::read(const vel::Array<PortMapInfo>& listing) {
    // The previous read's results are cleared first, so each early return below leaves no old
    // marks, missing entries or problem.
    listedSaved_.clear();
    listing_ = vel::SavedListing();
    problem_.clear();
    if (set_.path().empty())
        return;
    const vel::SavedMappings::Contents contents = set_.load();
    // The stamp is taken even from a set that cannot be read, so changed() measures later changes
    // against this read.
    stamp_ = contents.stamp;
    if (contents.problem) {
        problem_ = QtText::fromUtf8(contents.problem.text(set_.path()));
        return;
    }
    // Without a listed router there is nothing to compare; only a read problem can be reported.
    if (!listed_)
        return;
    // Only the listed router's entries, by UDN, are compared; positions in listing_ index
    // listedSaved_, not the whole set.
    listedSaved_ = vel::SavedMappings::ofRouter(contents.entries, listedRouter_.udn);
    std::vector<vel::PortMapping> listed;
    for (const PortMapInfo& info : listing)
        listed.push_back(vel::PortMapping::fromInfo(info));
    // listing_.savedAt gives, per listed row, the index of its entry in listedSaved_ or a negative
    // value; listing_.missing holds indexes into listedSaved_ too.
    listing_ = vel::compareWithListing(listedSaved_, listed, listedLocal_);
}

bool SavedPanel::changed() const {
    // No path means there is no set that could change.
    return !set_.path().empty() && set_.changedSince(stamp_);
}

bool SavedPanel::isSaved(int row) const {
    // Bounds-checked, so a row beyond the last comparison counts as unsaved instead of reading
    // past savedAt.
    return row >= 0 && row < static_cast<int>(listing_.savedAt.size()) && listing_.savedAt[row] >= 0;
}

std::vector<PortMapTable::Saved> SavedPanel::marks(int rows) const {
    // A negative row count gives an empty vector; a saved row takes its entry's enabled flag, e.g.
    // a row with savedAt 2 is marked by listedSaved_[2].
    std::vector<PortMapTable::Saved> out(static_cast<std::size_t>(std::max(rows, 0)), PortMapTable::Saved::no);
    for (int i = 0; i < rows; ++i)
        if (isSaved(i))
            out[i] = listedSaved_[listing_.savedAt[i]].mapping.enabled ? PortMapTable::Saved::enabled
                                                                       : PortMapTable::Saved::disabled;
    return out;
}

QString SavedPanel::line() const {
    QStringList lines;
    // A read problem comes first, above what is said about the listed router.
    if (!problem_.isEmpty())
        lines << tr("The saved port maps cannot be read: %1").arg(problem_);
    if (!listed_)
        return lines.join(QLatin1Char('\n'));
    // e.g. two missing entries give a count of 2, followed by the menu and action names without
    // their shortcut marks, so the sentence matches the menu.
    if (const int missing = static_cast<int>(listing_.missing.size()); missing > 0)
        lines << tr("Saved port maps missing on this router: %1. %2 > \"%3\" adds them again")
                     .arg(missing)
                     .arg(QtText::menuText(ui_->menuPortMaps->title()), QtText::menuText(ui_->actionRestore->text()));
    if (const int held = static_cast<int>(listing_.heldByOther.size()); held > 0)
        lines << tr("Saved port maps of this router held by another host: %1").arg(held);
    return lines.join(QLatin1Char('\n'));
}

void SavedPanel::updateActions(bool ready, const std::vector<int>& selected) {
    // Saved-set edits name the listed router and need a set that reads.
    ready = ready && listed_ && !set_.path().empty() && problem_.isEmpty();
    bool anySaved = false;
    // Stop keeping needs at least one selected row that is saved; keep needs only some selection.
    for (int index : selected)
        anySaved = anySaved || isSaved(index);
    ui_->actionKeep->setEnabled(ready && !selected.empty());
    ui_->actionStopKeeping->setEnabled(ready && anySaved);
    // Restore and forget-missing both act on listing_.missing, so they are enabled together.
    ui_->actionRestore->setEnabled(ready && !listing_.missing.empty());
    ui_->actionForgetMissing->setEnabled(ready && !listing_.missing.empty());
}

void SavedPanel::updateKeeperStatus() {
    long pid = 0;
    // Without a path there is no lock to test and pid stays 0.
    const bool running = !set_.path().empty() && vel::KeeperLock::held(set_.path(), &pid);
    // The keeper's own words: it runs without the window's language.
    QString event;
    if (!set_.path().empty())
        if (auto last = vel::lastKeeperEvent(set_.path()))
            event = QtText::fromUtf8(vel::describe(*last, std::time(nullptr)));
    if (running) {
        // A known last event is added to the running or not-running text; the tooltip names the
        // keeper's process id from the lock.
        keeperStatus_->setText(event.isEmpty() ? tr("Keeper running") : tr("Keeper running: %1").arg(event));
        keeperStatus_->setToolTip(
            tr("The keeper (process %1) holds the saved port maps on their routers").arg(pid));
    } else {
        keeperStatus_->setText(event.isEmpty() ? tr("Keeper not running")
                                               : tr("Keeper not running (last: %1)").arg(event));
        keeperStatus_->setToolTip(
            tr("Saved port maps are added again only by \"%1\", or while the keeper runs: "
               "systemctl --user enable --now velmora-keep")
                .arg(QtText::menuText(ui_->actionRestore->text())));
    }
}

QString SavedPanel::keep(const std::vector<int>& selected, const vel::Array<PortMapInfo>& listing) {
    // Without a UDN no saved entry could name the router, so nothing is written.
    if (listedRouter_.udn.empty())
        return tr("Port maps not saved: the router's description gives no UDN to know it by");
    // One write for all: either every selected row is saved or none is.
    int kept = 0, disabled = 0;
    std::vector<vel::SavedMapping> entries;
    for (int index : selected) {
        // Indexes outside the listing are skipped instead of failing the whole write.
        if (index < 0 || index >= listing.count())
            continue;
        entries.push_back(
            vel::savedEntryFor(listedRouter_, vel::PortMapping::fromInfo(listing[index]), listedLocal_));
        // Counted before the write but reported only after it succeeds, e.g. three rows with one
        // disabled give kept 2 and disabled 1 and the second message.
        ++(listing[index].enabled ? kept : disabled);
    }
    // put writes all entries at once; on a problem the counts are dropped and the reason shown.
    if (const vel::SavedMappingsProblem problem = set_.put(entries))
        return tr("Port maps not saved: %1").arg(QtText::fromUtf8(problem.text(set_.path())));
    if (disabled == 0)
        return tr("Port maps now kept: %1. They are added again when the router loses them").arg(kept);
    return tr("Port maps now kept: %1. Disabled ones saved, but not added again while disabled: %2")
        .arg(kept)
        .arg(disabled);
}

QString SavedPanel::stopKeeping(const std::vector<int>& selected) {
    // Only selected rows that match a saved entry give positions; unsaved rows are ignored.
    std::vector<std::size_t> positions;
    for (int index : selected)
        if (isSaved(index))
            positions.push_back(static_cast<std::size_t>(listing_.savedAt[index]));
    return forget(positions, tr("Port maps no longer kept: %1. They stay on the router"));
}

QString SavedPanel::forgetMissing() {
    return forget(listing_.missing, tr("Missing port maps no longer kept: %1"));
}

QString SavedPanel::forget(const std::vector<std::size_t>& positions, const QString& doneText) {
    // One write for all: either every entry goes or none does.
    std::vector<vel::SavedMapping> keys;
    // Positions index listedSaved_, so they must come from the same read() as listing_.
    for (std::size_t position : positions)
        keys.push_back(listedSaved_[position]);
    int dropped = 0;
    // The note gives remove's own count in dropped, not the number of keys passed.
    const vel::SavedMappingsProblem problem = set_.remove(keys, &dropped);
    return problem ? tr("Saved port maps not changed: %1").arg(QtText::fromUtf8(problem.text(set_.path())))
                   : doneText.arg(dropped);
}

// The entries restore sends to the worker, in the order compareWithListing listed them as missing.
std::vector<vel::SavedMapping> SavedPanel::missing() const {
    std::vector<vel::SavedMapping> entries;
    for (std::size_t position : listing_.missing)
        entries.push_back(listedSaved_[position]);
    return entries;
}

QString SavedPanel::whyNotKept(const vel::UPnPRouter& router, const PortMapInfo& info,
                               const std::string& local) const {
    // The checks run in order: no set path, no UDN, then the set's own check of the entry; the
    // first that fails gives the reason.
    if (set_.path().empty())
        return tr("neither XDG_CONFIG_HOME nor HOME is set");
    const vel::SavedRouter saved = vel::savedRouterOf(router);
    if (saved.udn.empty())
        return tr("the router's description gives no UDN to know it by");
    // The entry as the worker will save it, this computer's address as the last listing learnt it.
    const vel::SavedMapping entry = vel::savedEntryFor(saved, vel::PortMapping::fromInfo(info), local);
    // The check runs here, before the worker adds anything to the router.
    if (const vel::SavedMappingsProblem problem = vel::KeptAdd(set_).check(entry))
        return QtText::fromUtf8(problem.text(set_.path()));
    return QString();
}

QString SavedPanel::keepingNote(const VelmoraThread::Keeping& keeping) const {
    // With a problem, withdrawn means the new mapping was deleted again, leftAdded that it stayed
    // unsaved, and neither that it was never created.
    if (keeping.problem) {
        const QString why = QtText::fromUtf8(keeping.problem.text(keeping.path));
        if (keeping.withdrawn)
            return tr("Port map created, but not saved, so deleted again: %1").arg(why);
        if (keeping.leftAdded)
            return tr("Port map created, but neither saved nor deleted again: %1").arg(why);
        return tr("The port map cannot be kept, so it was not created: %1").arg(why);
    }
    // Without a problem only a failed record write needs a note; otherwise the add went well and
    // the note is empty.
    if (keeping.recordError.empty())
        return QString();
    return tr("The keeper cannot note that this window added the port map, and leaves it in place when "
              "this computer's address changes: %1")
        .arg(QtText::fromUtf8(keeping.recordError));
}

QString SavedPanel::recordAdded(const vel::SavedMapping& entry, const std::string& host) const {
    std::string error;
    // recordAdded tells failure by its return value and puts the reason in error.
    if (vel::recordAdded(set_.path(), entry, host, error))
        return QString();
    return tr("The keeper cannot note that this window added the port map, and leaves it in place when "
              "this computer's address changes: %1")
        .arg(QtText::fromUtf8(error));
}
