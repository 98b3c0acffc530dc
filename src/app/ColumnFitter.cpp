// SPDX-License-Identifier: MIT
// Room for every text: the table's columns and header words, and the buttons' texts.
#include "ColumnFitter.h"

#include "QtText.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <vector>

void ColumnFitter::fit(QTableWidget* table) {
    QHeaderView* header = table->horizontalHeader();
    const int columns = table->columnCount();
    if (columns == 0)
        return;
    // What the cells need (as the item delegate pads them), from typical values too, so that an
    // empty table already has columns that fit a usual listing.
    const QStyle* style = table->style();
    const QFontMetrics cells(table->font());
    // The delegate's text margins on both sides, the grid line and one pixel against rounding.
    const int cellPad = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1) + 2;
    // A warning mark and the gap after it.
    const int iconRoom = table->iconSize().isValid() ? table->iconSize().width() + 4
                                                         : style->pixelMetric(QStyle::PM_SmallIconSize) + 4;
    const QString typical[] = {QStringLiteral("Typical mapping name"), QStringLiteral("UDP"),
                               QStringLiteral("65535"), QStringLiteral("192.168.100.200"),
                               QStringLiteral("65535")};
    std::vector<int> need(columns, 0);
    // How much of a column's need only a typical value asks for, not a row.
    std::vector<int> guessed(columns, 0);
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < table->rowCount(); ++r)
            if (const QTableWidgetItem* item = table->item(r, c))
                need[c] = std::max(need[c], cells.horizontalAdvance(item->text()) + cellPad +
                                                (item->icon().isNull() ? 0 : iconRoom));
        // The delegate's own measure, which a style may lay out more generously around a mark.
        if (table->rowCount() > 0)
            need[c] =
                std::max(need[c], static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(c));
        if (c < static_cast<int>(std::size(typical))) {
            const int typicalNeed = cells.horizontalAdvance(typical[c]) + cellPad;
            guessed[c] = std::max(0, typicalNeed - need[c]);
            need[c] += guessed[c];
        }
    }
    // Header texts wrap between words; what a column lacks for its longest word comes next. With
    // highlighted sections the words would be drawn in bold whenever a row is selected.
    QFont headFont = header->font();
    headFont.setBold(header->highlightSections());
    const QFontMetrics heads(headFont);
    const int headPad = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    // The room each column needs for its longest header word.
    std::vector<int> longest(columns, 0);
    for (int c = 0; c < columns; ++c) {
        if (const QTableWidgetItem* head = table->horizontalHeaderItem(c)) {
            for (const QString& word : head->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
                longest[c] = std::max(longest[c], heads.horizontalAdvance(word) + headPad);
        }
    }
    std::vector<int> lack(columns, 0);
    auto lacking = [&] {
        for (int c = 0; c < columns; ++c)
            lack[c] = std::max(0, longest[c] - need[c]);
        return std::accumulate(lack.begin(), lack.end(), 0);
    };

    int spare = table->viewport()->width() - std::accumulate(need.begin(), need.end(), 0);
    // A header word is shown, a typical value only expected: where the room is short (longer
    // header words of a translation), the words take it from what only typical values asked
    // for, in columns that keep room for their own header words.
    std::vector<int> spareGuess(columns, 0);
    for (int c = 0; c < columns; ++c)
        spareGuess[c] = std::clamp(need[c] - longest[c], 0, guessed[c]);
    const int guesses = std::accumulate(spareGuess.begin(), spareGuess.end(), 0);
    if (const int shortBy = lacking() - std::max(spare, 0); shortBy > 0 && guesses > 0) {
        const int taken = std::min(guesses, shortBy);
        for (int c = 0; c < columns; ++c)
            need[c] -= std::min(spareGuess[c], (taken * spareGuess[c] + guesses - 1) / guesses);
        spare = table->viewport()->width() - std::accumulate(need.begin(), need.end(), 0);
    }
    // The room given out whole: the pixels that rounding leaves go to the columns that lack most.
    if (const int lackingNow = lacking(); spare > 0 && lackingNow > 0) {
        const int given = std::min(spare, lackingNow);
        int handed = 0;
        for (int c = 0; c < columns; ++c) {
            const int part = given * lack[c] / lackingNow;
            need[c] += part;
            lack[c] -= part;
            handed += part;
        }
        for (int left = given - handed; left > 0; --left) {
            auto most = std::max_element(lack.begin(), lack.end());
            ++need[most - lack.begin()];
            --*most;
        }
        spare = table->viewport()->width() - std::accumulate(need.begin(), need.end(), 0);
    }
    // The rest is shared in proportion to width; the last column takes the rounding.
    const int total = std::accumulate(need.begin(), need.end(), 0);
    int shared = 0;
    for (int c = 0; c < columns; ++c) {
        int share = spare <= 0 ? 0 : c == columns - 1 ? spare - shared : spare * need[c] / total;
        shared += share;
        header->resizeSection(c, need[c] + share);
    }
}

void ColumnFitter::fitButton(QPushButton* button) {
    const QStyle* style = button->style();
    const int room = 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                     2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    button->setMinimumWidth(std::max(button->minimumWidth(),
                                     button->fontMetrics().horizontalAdvance(QtText::menuText(button->text())) + room));
}
