// SPDX-License-Identifier: MIT
#pragma once

#include "KnownRouterThread.h"
#include "PortMapTable.h"
#include "ReportThread.h"
#include "SavedPanel.h"
#include "ScannerThread.h"
#include "VelmoraThread.h"
#include "base/Array.h"
#include "check/Finding.h"
#include "keep/HeldRecord.h"
#include "keep/PortControlGateway.h"
#include "keep/SavedListing.h"
#include "keep/SavedMappings.h"
#include "upnp/UPnPRouter.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QMovie;
class QTimer;
class Addportmapdlg;
class OutsidePanel;
class Pinholedlg;

namespace Ui {
class VelmoraClass;
}

// The main window: searches for routers (UPnP, and a PCP or NAT-PMP server at the default
// gateway) and lists, adds and deletes the port mappings of the chosen one; opens and closes
// IPv6 pinholes. All network work runs on the two worker threads.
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
    // A listing's rows and what it learnt besides (a default: an empty router's listing).
    void onPortMapsExtracted(const vel::Array<vel::UPnPRouter::PortMapInfo>& list,
                             const VelmoraThread::Listing& listing = VelmoraThread::Listing());
    void onPortMapDeleteStarted(const vel::UPnPRouter::PortMapInfo& info);
    void onPortMapDeleteComplete(const VelmoraThread::Deleted& deleted);
    void onSetTargetRouter(int index);
    void onAddPortMap();
    void onDeletePortMap();
    void onPortMapCreated();
    void onPortMapCanceled();
    void onHeaderSectionClicked(int column);
    void onAbout();
    // Help > Router Report: made on a worker, shown in a dialog that can copy and save it.
    void onReport();
    void onReportReady(const QString& text);
    void onPortMapAdded(const VelmoraThread::Added& added);
    void onIncludeIGD2Toggled(bool on);
    void onKeepSelected();
    void onStopKeepingSelected();
    void onRestoreMissing();
    void onForgetMissing();
    void onPortMapsRestored(const std::vector<vel::Restored>& restored);
    void onTableContextMenu(const QPoint& pos);
    // Puts the selected rows on the clipboard: one line per row, the cells separated by tabs.
    void onCopySelected();
    // Looks again whether the keeper runs and whether another program changed the saved set.
    void onWatchSaved();
    void onOpenPinhole();
    void onPinholeCreated();
    void onPinholeCanceled();
    void onPinholeOpened(const VelmoraThread::Added& opened);
    // The router known from before has been reached (or not) beside the first search.
    void onKnownRouterOpened(const KnownRouterThread::Opened& result);
    // A router of the last search answered its external-address question after the search ended.
    void onAddressAnswered(const std::shared_ptr<vel::UPnPRouter>& router,
                           const ScannerThread::ExternalAddress& address);
    // "Test from Outside": the selected rows, or every row of this computer; and its end.
    void onTestOutside(bool selectedOnly);
    void onOutsideTested();

private:
    // comboBox, btnGetPortMaps, btnScan, btnAdd, btnDelete
    std::array<QWidget*, 5> controls() const;
    // Where the mapper's next job goes: the target router or gateway, and the held record.
    VelmoraThread::Target mapperTarget() const;
    void makeScanner();
    // Keeps routers of a search alive until nothing can reach them any more.
    void adopt(const std::vector<std::shared_ptr<vel::UPnPRouter>>& list);
    void freeRoutersExcept(const vel::Array<vel::UPnPRouter*>& keep);
    std::shared_ptr<vel::UPnPRouter> shared(const vel::UPnPRouter* router) const;
    // The router to reach at start: the one listed last, else the first the saved set names;
    // none while the option is off.
    std::optional<vel::SavedRouter> routerToOpen() const;
    void rememberListedRouter();
    // The end of the first search while the known router is the box's entry.
    void takeSearchBesideKnown();
    // Lets a worker that still runs go on without the window; it frees itself when done.
    void retire(QThread* worker);
    // The router as its box entry names it: the external address it gave, " - ", its name.
    QString routerText(const vel::UPnPRouter* router) const;
    // "Port map created, lease granted: ..." and why it is not the lease asked.
    static QString leaseLine(const vel::UPnPRouter::AddReport& report);
    // Takes what a worker learnt of a router's external address.
    void takeAddress(const vel::UPnPRouter* router, const ScannerThread::ExternalAddress& address);
    void fillTable();
    void showStatus(const QString& text);
    // Starts the search that a change of the search options asked for, once nothing runs.
    void rescanIfWanted();
    // Reads the saved set and compares the listed router's entries with its listing.
    void readSaved();
    // readSaved, then the rows' marks, the actions and (unless another text replaced it) the
    // listing's status line.
    void refreshSaved();
    // The listing's status line: the last action's note, the listing, then the saved set's line.
    void showListingStatus();
    void updateSavedActions();
    void updateKeeperStatus();
    // After an edit of the saved set: the rows' marks and the listing's status line with `note`.
    void showSavedEdit(const QString& note);

    // --- PCP and NAT-PMP gateways, and IPv6 pinholes ---
    // The held record beside the saved set; empty when the saved set has no place.
    std::string heldPath() const;
    // The end of a listing of the PCP or NAT-PMP gateway.
    void showPortControlListing(const VelmoraThread::Listing& listing);
    // Takes what the last listing told about this computer and its IPv6 gateway.
    void takeListingFacts(const VelmoraThread::Listing& listing);
    void updatePinholeAction();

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
    std::vector<std::shared_ptr<vel::UPnPRouter>> ownedRouters;
    // What the workers learnt of each router: its external address, this computer's address
    // towards it. The window itself never asks a router anything.
    std::map<const vel::UPnPRouter*, ScannerThread::ExternalAddress> knownAddresses;
    std::map<const vel::UPnPRouter*, std::string> knownLocal;
    // Set from a start until the run's final report has been handled; the worker may still
    // be returning from run() after that, which a short wait() covers.
    bool scanPending = false;
    bool mapperPending = false;
    // The table of port maps, and the saved set and keeper as the window shows them.
    std::unique_ptr<PortMapTable> table;
    std::unique_ptr<SavedPanel> saved;
    // This computer's address towards the listed router.
    std::string listedLocal;
    // The parts of the listing's status line, and the text it last showed (a later text of
    // another kind is not overwritten when the saved set changes).
    QString listingNote;
    QString listingBase;
    QString listingShown;
    QLabel* keeperStatus = nullptr;
    QTimer* savedWatch = nullptr;
    QMenu* rowMenu = nullptr;
    QAction* actionCopy = nullptr;
    QAction* actionOpenLastRouter = nullptr;
    KnownRouterThread* opener = nullptr;
    ReportThread* reporter = nullptr;
    // The first search runs and its answer may still give way to the known router; the known
    // router while it is the box's only entry.
    bool knownWanted = false;
    vel::UPnPRouter* knownRouter = nullptr;
    // The PCP or NAT-PMP gateway of the last search, whether it is the chosen entry of the router
    // box, and whether the table lists it.
    std::optional<vel::PortControlGateway> portControl;
    bool targetPortControl = false;
    bool listedPortControl = false;
    // Entries of the held record that the table lists after portMaps: over PCP or NAT-PMP all
    // that this computer made at the gateway, at a UPnP router the IPv6 pinholes it opened.
    std::vector<vel::HeldEntry> heldRows;
    // From the last listing: this computer's address towards the PCP or NAT-PMP gateway, its
    // stable global IPv6 address, and where a pinhole would go.
    QString portControlLocal;
    QString stableIPv6;
    VelmoraThread::PinholeVia pinholeVia;
    Pinholedlg* pinholeDialog = nullptr;
    QAction* actionOpenPinhole = nullptr;
    // The view from outside: its actions, its worker and the marks of the last test.
    OutsidePanel* outside = nullptr;

    // Slots only release what they were handed while the window is going away.
    bool closing = false;
    // The search options changed while a search or an action ran.
    bool rescanWanted = false;
};
