// SPDX-License-Identifier: MIT
#pragma once

class QTableWidget;

// Gives every column of a table the width its content needs (typical values too, so that an empty
// table already fits a usual listing), lets each header word fit, and shares what is left among
// the columns in proportion to their width.
class ColumnFitter {
public:
    static void fit(QTableWidget* table);
};
