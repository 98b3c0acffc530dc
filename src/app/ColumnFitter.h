// SPDX-License-Identifier: MIT
#pragma once

class QPushButton;
class QTableWidget;

// Gives every column of a table the width its content needs (typical values too, so that an empty
// table already fits a usual listing), lets each header word fit, and shares what is left among
// the columns in proportion to their width.
class ColumnFitter {
public:
    static void fit(QTableWidget* table);
    // A button at least as wide as its text with the style's margin on both sides (the size hint
    // gives one margin in all), so that a long translation does not touch the frame.
    static void fitButton(QPushButton* button);
};
