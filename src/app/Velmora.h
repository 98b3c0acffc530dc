// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "check/Finding.h"
#include "upnp/UPnPRouter.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <memory>
#include <vector>

class QMovie;
class Addportmapdlg;
class ScannerThread;
class VelmoraThread;

namespace Ui {
class VelmoraClass;
}

// The main window: searches for routers and lists, adds and deletes the port mappings of
// the chosen one. All network work runs on the two worker threads.
class Velmora : public QMainWindow {
    Q_OBJECT

public:
    // Raises vel::SocketException when the socket layer cannot be started.
    explicit Velmora(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~Velmora() override;

    void disableControls();
    void enableControls();
    void startBusy();
    void stopBusy();

public slots:
    void onBtnGetPortMaps();
    void onBtnScan();
    void onScanFinished();
    void onPortMapsExtracted(vel::Array<vel::UPnPRouter::PortMapInfo>* list);
    void onPortMapDeleteStarted(vel::UPnPRouter::PortMapInfo* info);
    void onPortMapDeleteComplete();
    void onSetTargetRouter(int index);
    void onAddPortMap();
    void onDeletePortMap();
    void onPortMapCreated();
    void onPortMapCanceled();
    void onHeaderSectionClicked(int column);
    void onAbout();
    void onPortMapAdded();
    void onIncludeIGD2Toggled(bool on);

private:
    // comboBox, btnGetPortMaps, btnScan, btnAdd, btnDelete
    std::array<QWidget*, 5> controls() const;
    // Waits for the mapper's last run to end and hands it the operation and the target router;
    // the caller adds the operation's records, then runMapper starts it.
    void prepareMapper(int operation);
    void runMapper();
    // Keeps routers of a search alive until nothing can reach them any more.
    void adopt(const vel::Array<vel::UPnPRouter*>& list);
    void freeRoutersExcept(const vel::Array<vel::UPnPRouter*>& keep);
    void fillTable();
    // Gives every column the width its content needs and shares what is left among them.
    void fitColumns();
    // How a router action ended, for the status line.
    QString failureText(const vel::UPnPFailure& failure) const;
    // Why the router has no connection service, or that its description is damaged; empty when
    // the description says nothing more than its services.
    QString noteText(const vel::UPnPRouter* router) const;
    QString leaseText(int seconds) const;
    // A check's hint in the user's language.
    static QString findingText(const vel::Finding& finding);
    // The hints, one per line; empty without any.
    static QString findingLines(const std::vector<vel::Finding>& findings);
    void showStatus(const QString& text);
    // Starts the search that a change of the search options asked for, once nothing runs.
    void rescanIfWanted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<Ui::VelmoraClass> ui;
    Addportmapdlg* addDialog = nullptr;
    ScannerThread* scanner = nullptr;
    VelmoraThread* mapper = nullptr;
    vel::Array<vel::UPnPRouter*> routers;
    vel::Array<vel::UPnPRouter::PortMapInfo> portMaps;
    vel::UPnPRouter* targetRouter = nullptr;
    QString targetRouterText;
    // What the target router's external address tells, read when it became the target.
    std::vector<vel::Finding> targetRouterFindings;
    // The hints of each row of portMaps, in its order.
    std::vector<std::vector<vel::Finding>> portMapFindings;
    // The router whose mappings the table shows; null before the first listing arrives.
    vel::UPnPRouter* listedRouter = nullptr;
    // How the last add or delete ended when it failed; shown above the listing that follows it.
    QString actionNote;
    std::unique_ptr<QMovie> busyMovie;

    // Every router this window has received and not yet freed; `routers` is a view into it.
    std::vector<std::unique_ptr<vel::UPnPRouter>> ownedRouters;
    // Set from a start until the run's final report has been handled; the worker may still
    // be returning from run() after that, which a short wait() covers.
    bool scanPending = false;
    bool mapperPending = false;
    // Slots only release what they were handed while the window is going away.
    bool closing = false;
    // The search options changed while a search or an action ran.
    bool rescanWanted = false;
};
