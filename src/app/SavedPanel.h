// SPDX-License-Identifier: MIT
#pragma once

#include "PortMapTable.h"
#include "VelmoraThread.h"
#include "base/Array.h"
#include "keep/SavedListing.h"
#include "keep/SavedMappings.h"
#include "upnp/UPnPRouter.h"

#include <QCoreApplication>
#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QLabel;
namespace Ui {
class VelmoraClass;
}

// The saved port maps and the keeper as the window shows them: what the saved set says of the
// listed router, the window's edits of the set, and whether the keeper runs.
class SavedPanel {
    // Its texts are the window's.
    Q_DECLARE_TR_FUNCTIONS(Velmora)

public:
    // `ui` gives the saved-set actions and the names of the menus the texts point to.
    SavedPanel(Ui::VelmoraClass* ui, QLabel* keeperStatus);

    const vel::SavedMappings& set() const { return set_; }
    // Empty when neither XDG_CONFIG_HOME nor HOME is set.
    const std::string& path() const { return set_.path(); }
    // The held record beside the saved set; empty when the saved set has no place.
    std::string heldPath() const;
    // The first router the saved set names with a description location.
    std::optional<vel::SavedRouter> firstRouter() const;

    // The router whose listing the table shows (null: none), and this computer's address
    // towards it; read() compares with its listing.
    void setListed(const vel::UPnPRouter* router, const std::string& local);
    const vel::SavedRouter& listedRouter() const { return listedRouter_; }
    // Reads the saved set and compares the listed router's entries with `listing`.
    void read(const vel::Array<vel::UPnPRouter::PortMapInfo>& listing);
    // Whether another program changed the set since it was read.
    bool changed() const;
    // Each listed row's mark, in the listing's order.
    std::vector<PortMapTable::Saved> marks(int rows) const;
    // What the status line says about the listed router's saved port maps; empty when nothing
    // needs saying.
    QString line() const;
    // The actions for the selected rows (positions in the listing); none unless `ready` (nothing
    // runs and the table lists the chosen router).
    void updateActions(bool ready, const std::vector<int>& selected);
    void updateKeeperStatus();

    // The window's edits; each gives the note for the status line.
    QString keep(const std::vector<int>& selected, const vel::Array<vel::UPnPRouter::PortMapInfo>& listing);
    QString stopKeeping(const std::vector<int>& selected);
    QString forgetMissing();
    // The saved entries the listed router lost.
    std::vector<vel::SavedMapping> missing() const;

    // Why `info` on `router` cannot be kept (the set checked before the router is touched, with
    // `local` for this computer); empty when it can.
    QString whyNotKept(const vel::UPnPRouter& router, const vel::UPnPRouter::PortMapInfo& info,
                       const std::string& local) const;
    // How an add to keep fared with the set; empty when all went well.
    QString keepingNote(const VelmoraThread::Keeping& keeping) const;
    // Notes for a keeper that this window added `entry` for `host` (vel::recordAdded); the note
    // when that failed.
    QString recordAdded(const vel::SavedMapping& entry, const std::string& host) const;

private:
    // Drops the entries at `positions` of the listed router's from the set (the router keeps the
    // mappings); `doneText` has %1 for how many went.
    QString forget(const std::vector<std::size_t>& positions, const QString& doneText);
    bool isSaved(int row) const;

    Ui::VelmoraClass* ui_;
    QLabel* keeperStatus_;
    vel::SavedMappings set_;
    vel::SavedMappings::Stamp stamp_;
    bool listed_ = false;
    vel::SavedRouter listedRouter_;
    std::string listedLocal_;
    std::vector<vel::SavedMapping> listedSaved_;
    vel::SavedListing listing_;
    // Why the saved set could not be read; empty when it could.
    QString problem_;
};
