// SPDX-License-Identifier: MIT
// The table of port maps: its rows, their order and the selection as each row's own record.
#include "PortMapTable.h"

#include "ColumnFitter.h"
#include "QtText.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStringList>
#include <QStyle>
#include <QTableWidget>

#include <algorithm>
#include <ctime>

using PortMapInfo = vel::UPnPRouter::PortMapInfo;

namespace {

enum Column { ColName, ColProtocol, ColExternalPort, ColInternalHost, ColInternalPort };

// The name cell carries the row's own record: its position in the listing, which a header
// click's sorting does not follow (-1 for a row of the held record), so that a delete or a copy
// names the mapping that was listed with all its keys, the remote host (which has no column)
// included.
constexpr int MappingRole = Qt::UserRole;
// A row of the held record: its position in the held rows; -1 for a row of the listing.
constexpr int HeldRole = Qt::UserRole + 1;

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

QString cellText(const QTableWidgetItem* item) {
    return item ? item->text() : QString();
}

bool isPinhole(const vel::HeldEntry& e) {
    return e.kind == vel::HeldEntry::Kind::pinhole;
}

} // namespace

PortMapTable::PortMapTable(QTableWidget* table) : table_(table) {
    // A click selects whole rows: a delete then always means the rows the user sees marked,
    // and a header click (which selects a column in the item mode) selects nothing.
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Row numbers say nothing here; their width goes to the columns.
    table_->verticalHeader()->hide();
    // Header texts wrap between words in a slightly smaller font, so that the columns can be
    // as narrow as their content.
    QHeaderView* header = table_->horizontalHeader();
    header->setStretchLastSection(false);
    // Whole rows are selected, so every section would be highlighted in bold at once: that says
    // nothing and makes the longer words of a translation too wide for their columns.
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::Alignment(Qt::AlignCenter) | Qt::Alignment(Qt::TextWordWrap));
    QFont headerFont = header->font();
    headerFont.setPointSizeF(std::max(7.0, headerFont.pointSizeF() * 0.9));
    header->setFont(headerFont);
    header->setMinimumHeight(2 * QFontMetrics(headerFont).lineSpacing() +
                             2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header));
    fit();
}

void PortMapTable::fit() {
    ColumnFitter::fit(table_);
}

void PortMapTable::fill(const vel::Array<PortMapInfo>& maps, const std::vector<std::vector<vel::Finding>>& findings,
                        const std::vector<Saved>& saved, const QString& restoreText,
                        const std::vector<vel::HeldEntry>& held) {
    QTableWidget* t = table_;
    const QStyle* style = t->style();
    t->clearContents();
    t->setRowCount(0);
    for (int i = 0; i < maps.count(); ++i) {
        const PortMapInfo& info = maps[i];
        t->insertRow(i);
        QTableWidgetItem* name = cell(QtText::fromLib(info.description));
        name->setData(MappingRole, i);
        t->setItem(i, ColName, name);
        t->setItem(i, ColProtocol, cell(info.protocol == 0 ? QStringLiteral("TCP") : QStringLiteral("UDP")));
        t->setItem(i, ColExternalPort, cell(QString::number(info.externalPort)));
        t->setItem(i, ColInternalHost, cell(QtText::fromLib(info.internalClient)));
        t->setItem(i, ColInternalPort, cell(QString::number(info.internalPort)));
        // What the columns do not show.
        QString tip = tr("Remote host: %1\nLease: %2\nEnabled: %3")
                          .arg(info.remoteHost.isEmpty() ? tr("any") : QtText::fromLib(info.remoteHost),
                               QtText::lease(info.leaseDuration), info.enabled ? tr("yes") : tr("no"));
        // A saved row carries its mark on the port that is kept.
        if (const Saved mark = i < static_cast<int>(saved.size()) ? saved[i] : Saved::no; mark != Saved::no) {
            t->item(i, ColExternalPort)->setIcon(style->standardIcon(QStyle::SP_DialogSaveButton));
            // A disabled entry is saved as it is, but nothing adds it again.
            tip += QStringLiteral("\n\n") +
                   (mark == Saved::enabled
                        ? tr("Saved: added again when the router loses it, by the keeper or by \"%1\"").arg(restoreText)
                        : tr("Saved disabled: not added again while it is disabled"));
        }
        // A hint marks its row; the row itself stays as the gateway listed it.
        if (i < static_cast<int>(findings.size()) && !findings[i].empty()) {
            name->setIcon(style->standardIcon(QStyle::SP_MessageBoxWarning));
            tip += QStringLiteral("\n\n") + QtText::findingLines(findings[i]);
        }
        for (int c = ColName; c <= ColInternalPort; ++c)
            t->item(i, c)->setToolTip(tip);
        name->setData(HeldRole, -1);
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    for (int h = 0; h < static_cast<int>(held.size()); ++h) {
        const vel::HeldEntry& e = held[h];
        const int row = t->rowCount();
        t->insertRow(row);
        QTableWidgetItem* name = cell(QtText::fromUtf8(e.description));
        name->setData(MappingRole, -1);
        name->setData(HeldRole, h);
        t->setItem(row, ColName, name);
        // A pinhole is marked in its protocol cell: "IPv6" reads the same in every language.
        t->setItem(row, ColProtocol,
                   cell(isPinhole(e) ? QtText::protocol(e.protocol) + QStringLiteral(" (IPv6)")
                                     : QtText::protocol(e.protocol)));
        t->setItem(row, ColExternalPort, cell(QString::number(e.externalPort)));
        t->setItem(row, ColInternalHost, cell(QtText::fromUtf8(e.internalClient)));
        t->setItem(row, ColInternalPort, cell(QString::number(e.internalPort)));
        const long long left = e.expires - now;
        QString tip =
            tr("Made over %1 by this computer\nLease: %2\nKept: %3")
                .arg(QtText::fromUtf8(vel::gatewayProtocolName(e.via)),
                     left > 0 ? tr("%1 left").arg(QtText::lease(static_cast<int>(left))) : tr("ended"),
                     e.keep ? tr("yes, the keeper renews it") : tr("no"));
        if (isPinhole(e))
            tip = tr("IPv6 pinhole: hosts outside may reach port %1 of %2 directly")
                      .arg(e.internalPort)
                      .arg(QtText::fromUtf8(e.internalClient)) +
                  QLatin1Char('\n') + tip;
        if (e.keep)
            t->item(row, ColExternalPort)->setIcon(style->standardIcon(QStyle::SP_DialogSaveButton));
        for (int c = ColName; c <= ColInternalPort; ++c)
            t->item(row, c)->setToolTip(tip);
    }
    fit();
}

void PortMapTable::markOutside(int mapping, QStyle::StandardPixmap mark, const QString& text) {
    QTableWidget* t = table_;
    for (int row = 0; row < t->rowCount(); ++row) {
        if (t->item(row, ColName)->data(MappingRole).toInt() != mapping)
            continue;
        t->item(row, ColProtocol)->setIcon(t->style()->standardIcon(mark));
        for (int c = ColName; c <= ColInternalPort; ++c)
            t->item(row, c)->setToolTip(t->item(row, c)->toolTip() + QStringLiteral("\n\n") + text);
        return;
    }
}

void PortMapTable::sortBy(int column) {
    // Always ascending text order: the header's own default order is descending here.
    table_->sortByColumn(column, Qt::AscendingOrder);
    table_->horizontalHeader()->setSelectionMode(QAbstractItemView::NoSelection);
}

std::vector<int> PortMapTable::selected(int role) const {
    std::vector<int> positions;
    for (const QTableWidgetItem* item : table_->selectedItems()) {
        const QTableWidgetItem* name = table_->item(item->row(), ColName);
        if (!name)
            continue;
        const int position = name->data(role).toInt();
        if (position >= 0 && std::find(positions.begin(), positions.end(), position) == positions.end())
            positions.push_back(position);
    }
    return positions;
}

std::vector<int> PortMapTable::selectedMappings() const {
    return selected(MappingRole);
}

std::vector<int> PortMapTable::selectedHeld() const {
    return selected(HeldRole);
}

void PortMapTable::reselect(const std::vector<int>& mappings) {
    for (int r = 0; r < table_->rowCount(); ++r) {
        const int index = table_->item(r, ColName)->data(MappingRole).toInt();
        if (std::find(mappings.begin(), mappings.end(), index) != mappings.end())
            table_->selectRow(r);
    }
}

void PortMapTable::selectRowAt(const QPoint& pos) {
    if (QTableWidgetItem* item = table_->itemAt(pos); item && !item->isSelected()) {
        table_->clearSelection();
        table_->selectRow(item->row());
    }
}

bool PortMapTable::anySelected() const {
    return !table_->selectedItems().isEmpty();
}

QString PortMapTable::selectedText() const {
    // Rows top to bottom and columns left to right as they are shown, whatever the sorting or
    // the order of the header's sections.
    QList<int> rows;
    for (const QTableWidgetItem* item : table_->selectedItems())
        if (!rows.contains(item->row()))
            rows.append(item->row());
    std::sort(rows.begin(), rows.end());
    const QHeaderView* header = table_->horizontalHeader();
    QString text;
    for (int row : rows) {
        QStringList cells;
        for (int visual = 0; visual < header->count(); ++visual) {
            const int column = header->logicalIndex(visual);
            if (!header->isSectionHidden(column))
                cells << cellText(table_->item(row, column));
        }
        text += cells.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    return text;
}
