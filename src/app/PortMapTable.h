// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "check/Finding.h"
#include "keep/HeldRecord.h"
#include "upnp/UPnPRouter.h"

#include <QCoreApplication>
#include <QString>
#include <QStyle>

#include <vector>

class QPoint;
class QTableWidget;

// The table of port maps: fills it from the listing's rows and the held record's, sorts it, and
// reads the selection from each row's own data rather than from the text of its cells.
class PortMapTable {
    // Its texts are the window's.
    Q_DECLARE_TR_FUNCTIONS(Velmora)

public:
    // How a row of the listing stands in the saved set.
    enum class Saved { no, enabled, disabled };

    // Sets up the table: whole rows, no row numbers, header words that wrap.
    explicit PortMapTable(QTableWidget* table);

    // The listing's rows (with their findings and saved marks, in its order; `restoreText` names
    // the action that adds saved ones again), then the held record's.
    void fill(const vel::Array<vel::UPnPRouter::PortMapInfo>& maps,
              const std::vector<std::vector<vel::Finding>>& findings, const std::vector<Saved>& saved,
              const QString& restoreText, const std::vector<vel::HeldEntry>& held);
    // Marks the row of listing position `mapping` with what a test from outside found: `mark` on
    // its protocol cell, `text` added to its tool tip.
    void markOutside(int mapping, QStyle::StandardPixmap mark, const QString& text);
    // Ascending text order by `column`, whatever the header's own default.
    void sortBy(int column);
    // The columns' widths for the table's size.
    void fit();

    // Positions in the listing, and in the held record's rows, of the selected rows.
    std::vector<int> selectedMappings() const;
    std::vector<int> selectedHeld() const;
    // Selects the rows of these positions in the listing.
    void reselect(const std::vector<int>& mappings);
    // A right click on a row that is not selected means that row alone.
    void selectRowAt(const QPoint& pos);
    bool anySelected() const;
    // The selected rows, top to bottom, one line each, the cells as shown separated by tabs.
    QString selectedText() const;

private:
    // Positions held by the rows' name cells under `role`, each once, in the order of the
    // selection.
    std::vector<int> selected(int role) const;

    QTableWidget* table_;
};
