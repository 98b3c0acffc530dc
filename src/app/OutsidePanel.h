// SPDX-License-Identifier: MIT
#pragma once

#include "OutsideThread.h"

#include <QObject>
#include <QString>

#include <map>
#include <utility>
#include <vector>

class PortMapTable;
class QAction;
class QMenu;
class QWidget;

// The window's view from outside: "Test from Outside" in the row menu and the Port Maps menu, the
// probe server and STUN servers in the options (shared with velmora-cli through the outside
// settings), the test on a worker thread, and its result as a mark and tool tip on each tested
// row and a line for the status.
class OutsidePanel : public QObject {
    Q_OBJECT

public:
    // A row the window offers for a test.
    struct Row {
        int mapping = -1; // its position in the listing
        int protocol = 0; // 0 TCP, 1 UDP
        int externalPort = 0;
        int internalPort = 0;
        bool thisComputer = false; // its internal host is this computer
    };

    OutsidePanel(QWidget* window, QMenu* portMapsMenu, QMenu* rowMenu, QMenu* optionsMenu);
    ~OutsidePanel() override;

    // Tests `rows` of the router `router` (an identity only), whose external address is
    // `routerExternal`; only the rows of this computer go to the probe server. Returns the status
    // text to show at once (what is tested, or why nothing is).
    QString test(const void* router, const std::vector<Row>& rows, const QString& routerExternal);
    // Marks the tested rows of `router`'s listing in `table`; `rows` as the listing now stands.
    void decorate(const void* router, const std::vector<Row>& rows, PortMapTable& table) const;
    bool running() const;
    // The status line of the last test.
    const QString& statusText() const { return status_; }
    void setEnabled(bool on);

signals:
    // The user asked for a test: of the selected rows, or of every row of this computer.
    void testWanted(bool selectedOnly);
    // A test ended; statusText() says how.
    void tested();

private:
    void onFinished();
    void onOptions();

    QWidget* window_;
    QAction* testAll_ = nullptr;
    QAction* testRows_ = nullptr;
    QAction* options_ = nullptr;
    OutsideThread* worker_ = nullptr;
    const void* testedRouter_ = nullptr;
    QString routerExternal_;
    // The checks of the last test, by protocol and external port.
    std::map<std::pair<int, int>, vel::OutsideCheck> checks_;
    QString url_;
    QString status_;
};
