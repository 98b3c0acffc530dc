// SPDX-License-Identifier: MIT
// The main window: wiring, the worker runs, the routers it owns and the status line.
#include "Velmora.h"

#include "ActionText.h"
#include "Addportmapdlg.h"
#include "ColumnFitter.h"
#include "KnownRouterThread.h"
#include "OutsidePanel.h"
#include "Pinholedlg.h"
#include "PortMapTable.h"
#include "QtText.h"
#include "ReportThread.h"
#include "SavedPanel.h"
#include "ScannerThread.h"
#include "Translations.h"
#include "VelmoraThread.h"
#include "WindowSettings.h"
#include "aboutdlg.h"
#include "check/Reachability.h"
#include "keep/KeeperEvent.h"
#include "keep/KeptAdd.h"
#include "keep/KnownRouter.h"
#include "keep/PortMapping.h"
#include "keep/SavedListing.h"
#include "net/IpAddress.h"
#include "net/Socket.h"
#include "ui_Velmora.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <numeric>

using vel::UPnPRouter;
using PortMapInfo = vel::UPnPRouter::PortMapInfo;

namespace {

// The router box's data for the PCP or NAT-PMP gateway; UPnP routers carry their position.
constexpr int portControlEntry = -1;


// How often the window looks whether the keeper runs and whether the saved set changed: a stat
// and a lock test, so a user who starts the keeper sees it within moments.
constexpr int savedWatchMs = 5000;


// Drops empty parts so a join with newlines leaves no blank lines, e.g. an empty note and "b" join
// to just "b".
QStringList nonEmpty(std::initializer_list<QString> parts) {
    QStringList out;
    for (const QString& p : parts)
        if (!p.isEmpty())
            out << p;
    return out;
}

} // namespace

Velmora::Velmora(QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), ui(std::make_unique<Ui::VelmoraClass>()) {
    ui->setupUi(this);
    table = std::make_unique<PortMapTable>(ui->table);
    busyMovie = std::make_unique<QMovie>(QStringLiteral(":/Velmora/Resources/busy.gif"));

    // Sockets are started before any worker runs; the destructor pairs this with socketCleanup.
    vel::socketStartup();

    // The scanner is made through makeScanner so that a retired scanner can be replaced with the
    // same connections.
    makeScanner();
    // The workers are the window's children; retire() detaches any still running when the window
    // goes.
    mapper = new VelmoraThread(this);
    addDialog = new Addportmapdlg(this);
    addDialog->hide();
    pinholeDialog = new Pinholedlg(this);
    pinholeDialog->setObjectName(QStringLiteral("pinholeDialog"));
    pinholeDialog->hide();

    connect(ui->btnGetPortMaps, &QPushButton::clicked, this, &Velmora::onBtnGetPortMaps);
    connect(ui->btnScan, &QPushButton::clicked, this, &Velmora::onBtnScan);
    connect(ui->btnDelete, &QPushButton::clicked, this, &Velmora::onDeletePortMap);
    connect(ui->btnAdd, &QPushButton::clicked, this, &Velmora::onAddPortMap);
    connect(addDialog, &Addportmapdlg::accepted, this, &Velmora::onPortMapCreated);
    connect(addDialog, &Addportmapdlg::rejected, this, &Velmora::onPortMapCanceled);
    connect(mapper, &VelmoraThread::portMapsExtracted, this, &Velmora::onPortMapsExtracted);
    connect(mapper, &VelmoraThread::portMapDeleted, this, &Velmora::onPortMapDeleteStarted);
    // Choosing a box entry starts a listing; code that fills the box blocks its signals so it does
    // not.
    connect(ui->comboBox, &QComboBox::currentIndexChanged, this, &Velmora::onSetTargetRouter);
    connect(ui->table->horizontalHeader(), &QHeaderView::sectionPressed, this,
            &Velmora::onHeaderSectionClicked);
    connect(mapper, &VelmoraThread::PortMapDeleteComplete, this, &Velmora::onPortMapDeleteComplete);
    connect(ui->btnAdd, &QPushButton::clicked, addDialog, &Addportmapdlg::shown);
    connect(ui->actionAbout, &QAction::triggered, this, &Velmora::onAbout);
    connect(ui->actionReport, &QAction::triggered, this, &Velmora::onReport);
    connect(mapper, &VelmoraThread::portMapAdded, this, &Velmora::onPortMapAdded);
    connect(mapper, &VelmoraThread::portMapsRestored, this, &Velmora::onPortMapsRestored);
    connect(ui->actionKeep, &QAction::triggered, this, &Velmora::onKeepSelected);
    connect(ui->actionStopKeeping, &QAction::triggered, this, &Velmora::onStopKeepingSelected);
    connect(ui->actionRestore, &QAction::triggered, this, &Velmora::onRestoreMissing);
    connect(ui->actionForgetMissing, &QAction::triggered, this, &Velmora::onForgetMissing);
    connect(ui->table, &QTableWidget::itemSelectionChanged, this, &Velmora::updateSavedActions);

    // IPv6 pinholes sit in the port maps' menu, after the saved ones.
    ui->menuPortMaps->addSeparator();
    actionOpenPinhole = ui->menuPortMaps->addAction(tr("Open IPv6 Port..."));
    actionOpenPinhole->setObjectName(QStringLiteral("actionOpenPinhole"));
    actionOpenPinhole->setToolTip(tr("Open a port of this computer's IPv6 address to hosts outside (an IPv6 "
                                     "pinhole); select its row and delete it to close it"));
    connect(actionOpenPinhole, &QAction::triggered, this, &Velmora::onOpenPinhole);
    connect(pinholeDialog, &Pinholedlg::accepted, this, &Velmora::onPinholeCreated);
    connect(pinholeDialog, &Pinholedlg::rejected, this, &Velmora::onPinholeCanceled);
    connect(mapper, &VelmoraThread::pinholeOpened, this, &Velmora::onPinholeOpened);

    // The habits of a desktop window: F5 or Ctrl+R lists again, Delete on the table deletes the
    // selected rows, Ctrl+C copies them. Each does what its button does, and nothing while that
    // button is disabled.
    auto* actionRefresh = new QAction(this);
    actionRefresh->setObjectName(QStringLiteral("actionRefresh"));
    actionRefresh->setShortcuts({QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)});
    addAction(actionRefresh);
    // Clicking the button instead of calling the slot makes the shortcut do nothing while the
    // button is disabled.
    connect(actionRefresh, &QAction::triggered, ui->btnGetPortMaps, &QPushButton::click);
    auto* actionDeleteRows = new QAction(ui->table);
    actionDeleteRows->setObjectName(QStringLiteral("actionDeleteRows"));
    actionDeleteRows->setShortcut(QKeySequence::Delete);
    // A widget shortcut fires only while the table has focus, so Delete typed elsewhere deletes no
    // port map.
    actionDeleteRows->setShortcutContext(Qt::WidgetShortcut);
    ui->table->addAction(actionDeleteRows);
    connect(actionDeleteRows, &QAction::triggered, ui->btnDelete, &QPushButton::click);
    actionCopy = new QAction(tr("Copy"), ui->table);
    actionCopy->setObjectName(QStringLiteral("actionCopy"));
    actionCopy->setShortcut(QKeySequence::Copy);
    actionCopy->setShortcutContext(Qt::WidgetShortcut);
    ui->table->addAction(actionCopy);
    connect(actionCopy, &QAction::triggered, this, &Velmora::onCopySelected);

    // A row's own menu: copy it, keep it or stop keeping it.
    rowMenu = new QMenu(this);
    rowMenu->setObjectName(QStringLiteral("rowMenu"));
    rowMenu->addAction(actionCopy);
    rowMenu->addSeparator();
    // The row menu shares the saved-set actions, so their enabled state follows
    // updateSavedActions.
    rowMenu->addAction(ui->actionKeep);
    rowMenu->addAction(ui->actionStopKeeping);
    ui->table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->table, &QWidget::customContextMenuRequested, this, &Velmora::onTableContextMenu);

    keeperStatus = new QLabel(this);
    keeperStatus->setObjectName(QStringLiteral("keeperStatus"));
    statusBar()->addPermanentWidget(keeperStatus);
    // The panel uses ui and keeperStatus, so it is made after both exist.
    saved = std::make_unique<SavedPanel>(ui.get(), keeperStatus);
    savedWatch = new QTimer(this);
    connect(savedWatch, &QTimer::timeout, this, &Velmora::onWatchSaved);
    savedWatch->start(savedWatchMs);
    // The keeper status and the actions are set once before the first tick and the first listing.
    updateKeeperStatus();
    updateSavedActions();

    ui->actionIncludeIGD2->setChecked(WindowSettings::includeIGD2());
    connect(ui->actionIncludeIGD2, &QAction::toggled, this, &Velmora::onIncludeIGD2Toggled);
    actionOpenLastRouter = ui->menuOptions->addAction(tr("Open the last router at once"));
    actionOpenLastRouter->setObjectName(QStringLiteral("actionOpenLastRouter"));
    actionOpenLastRouter->setToolTip(tr("At start, list the router shown last (or the router of the saved port "
                                        "maps) at once, while the search for routers runs"));
    actionOpenLastRouter->setCheckable(true);
    actionOpenLastRouter->setChecked(WindowSettings::openLastRouter());
    connect(actionOpenLastRouter, &QAction::toggled, this, &WindowSettings::setOpenLastRouter);
    opener = new KnownRouterThread(this);
    connect(opener, &KnownRouterThread::opened, this, &Velmora::onKnownRouterOpened);
    outside = new OutsidePanel(this, ui->menuPortMaps, rowMenu, ui->menuOptions);
    connect(outside, &OutsidePanel::testWanted, this, &Velmora::onTestOutside);
    connect(outside, &OutsidePanel::tested, this, &Velmora::onOutsideTested);

    // Through eventFilter, the table refits its columns whenever its viewport is resized.
    ui->table->viewport()->installEventFilter(this);
    for (QPushButton* button : {ui->btnScan, ui->btnGetPortMaps, ui->btnAdd, ui->btnDelete})
        ColumnFitter::fitButton(button);

    setWindowIcon(QIcon(QStringLiteral(":/Velmora/Resources/upnp-big.png")));
    ui->labelMovie->setMovie(busyMovie.get());

    // The first search starts at once; click() goes through onBtnScan, which sets scanPending.
    ui->btnScan->click();
    // Beside the search, the router known from before; the search still fills the box.
    if (const std::optional<vel::SavedRouter> known = routerToOpen(); known && scanPending) {
        knownWanted = true;
        vel::SearchOptions options;
        options.igd2 = ui->actionIncludeIGD2->isChecked();
        opener->open(*known, options);
    }
}

// The router listed last comes first, then the first router the saved set names; nothing when the
// option is off.
std::optional<vel::SavedRouter> Velmora::routerToOpen() const {
    if (!actionOpenLastRouter->isChecked())
        return std::nullopt;
    if (std::optional<vel::SavedRouter> last = WindowSettings::lastRouter())
        return last;
    // Else the router the saved port maps name first.
    return saved->firstRouter();
}

void Velmora::rememberListedRouter() {
    const vel::SavedRouter& listedRouterSaved = saved->listedRouter();
    // Only a UPnP router with both a UDN and a location can be opened again, so others are not
    // remembered.
    if (!listedRouter || listedRouterSaved.udn.empty() || listedRouterSaved.location.empty())
        return;
    WindowSettings::setLastRouter(listedRouterSaved);
}

void Velmora::onKnownRouterOpened(const KnownRouterThread::Opened& result) {
    // Only while the first search still runs and nothing else happened: otherwise the search's
    // answer stands, and the window goes on as without it.
    if (closing || !knownWanted || !result.router || !scanPending || mapperPending || routers.count() > 0)
        return;
    knownRouter = result.router.get();
    // The window owns the router through ownedRouters; knownRouter stays set until onScanFinished
    // merges it in takeSearchBesideKnown.
    ownedRouters.push_back(result.router);
    knownAddresses[knownRouter] = result.address;
    routers.append(knownRouter);
    {
        // The entry is chosen without the listing that choosing starts: the one below is it.
        const QSignalBlocker quiet(ui->comboBox);
        // The entry's data 0 is the router's position in routers, as for search entries.
        ui->comboBox->addItem(routerText(knownRouter), 0);
        ui->comboBox->setCurrentIndex(0);
    }
    targetPortControl = false;
    targetRouter = knownRouter;
    targetRouterText = routerText(knownRouter);
    // Findings come only from an address the router answered with; an unanswered one gives none.
    targetRouterFindings = result.address.answered ? vel::Reachability::routerFindings(result.address.text)
                                                   : std::vector<vel::Finding>();
    // Listed directly, since the signal blocker kept the box choice from starting it.
    onBtnGetPortMaps();
}

void Velmora::takeSearchBesideKnown() {
    // The search's routers in its order, the known one in the place of the search's answer for
    // the same device (or after them, when the search missed it); it stays chosen and listed.
    portControl = scanner->portControl();
    // The search's routers join ownedRouters before any pointer to them is stored.
    adopt(scanner->found());
    vel::Array<UPnPRouter*> list = scanner->routers();
    for (int i = 0; i < list.count() && i < static_cast<int>(scanner->externalAddresses().size()); ++i)
        knownAddresses[list[i]] = scanner->externalAddresses()[static_cast<std::size_t>(i)];
    // e.g. the search finds A, B, C and the known router is B's device: the list becomes A, known,
    // C with chosen 1, and the search's own B is dropped from ownedRouters below.
    const std::string udn = vel::routerUdn(*knownRouter);
    int chosen = -1;
    for (int i = 0; i < list.count() && chosen < 0; ++i)
        if (vel::routerUdn(*list[i]) == udn) {
            list[i] = knownRouter;
            chosen = i;
        }
    if (chosen < 0) {
        chosen = list.count();
        list.append(knownRouter);
    }
    routers = list;
    {
        const QSignalBlocker quiet(ui->comboBox);
        ui->comboBox->clear();
        for (int i = 0; i < routers.count(); ++i)
            ui->comboBox->addItem(routerText(routers[i]), i);
        // The port-control entry goes last with data portControlEntry, so indexes 0 to count-1
        // match routers.
        if (portControl)
            ui->comboBox->addItem(ActionText::portControl(portControl), portControlEntry);
        ui->comboBox->setCurrentIndex(chosen);
    }
    // Clearing knownRouter marks the merge done, so later searches take the normal path in
    // onScanFinished.
    knownRouter = nullptr;
    freeRoutersExcept(routers);
    // A listing still running ends the search's state itself.
    if (!mapperPending) {
        enableControls();
        stopBusy();
    }
}

Velmora::~Velmora() {
    // closing makes every slot still queued from a worker return at once.
    closing = true;
    // A worker still waiting on a router goes on without the window: closing never waits for
    // the network.
    retire(scanner);
    retire(mapper);
    retire(opener);
    if (reporter)
        retire(reporter);
    routers.free();
    targetRouter = nullptr;
    ownedRouters.clear();
    // socketCleanup pairs with the socketStartup in the constructor.
    try {
        vel::socketCleanup();
    } catch (const vel::SocketException&) {
        // Nothing left to do about it while the window goes away.
    }
}

void Velmora::retire(QThread* worker) {
    // Disconnecting first keeps the ending run's signals from reaching this window.
    worker->disconnect(this);
    if (!worker->isRunning())
        return;
    // It frees itself, with what it holds, once its run ends: whichever of the end of the run and
    // this look comes second hands it to the event loop, once.
    worker->setParent(nullptr);
    // The flag is shared by the finished handler, which runs in the ending thread through the
    // direct connection, and the check below; exchange lets only the first schedule deletion.
    auto claimed = std::make_shared<std::atomic_bool>(false);
    connect(
        worker, &QThread::finished, worker,
        [worker, claimed] {
            if (!claimed->exchange(true))
                worker->deleteLater();
        },
        Qt::DirectConnection);
    // Covers a run that ended before the connection was made, when the handler will never run.
    if (worker->isFinished() && !claimed->exchange(true))
        worker->deleteLater();
}

QString Velmora::leaseLine(const UPnPRouter::AddReport& report) {
    // e.g. a report with a non-empty lease note gives the lease line followed by the translated
    // note in brackets.
    QString line = tr("Port map created, lease granted: %1").arg(QtText::lease(report.leaseGranted));
    const vel::Message note = UPnPRouter::leaseNote(report);
    if (!note.isEmpty())
        line += QStringLiteral(" (") + translated(note) + QLatin1Char(')');
    return line;
}

QString Velmora::routerText(const UPnPRouter* router) const {
    const auto known = knownAddresses.find(router);
    // A router without a known address shows as " - " and its name; address bytes cross into Qt
    // one per character.
    const QString address =
        known == knownAddresses.end() ? QString() : QString::fromLatin1(known->second.text.c_str());
    return address + QStringLiteral(" - ") + QtText::fromLib(router->friendlyName());
}

// A linear search through ownedRouters; null when the pointer is not among them.
std::shared_ptr<UPnPRouter> Velmora::shared(const UPnPRouter* router) const {
    for (const std::shared_ptr<UPnPRouter>& owned : ownedRouters)
        if (owned.get() == router)
            return owned;
    return nullptr;
}

std::array<QWidget*, 5> Velmora::controls() const {
    return {ui->comboBox, ui->btnGetPortMaps, ui->btnScan, ui->btnAdd, ui->btnDelete};
}

void Velmora::disableControls() {
    for (QWidget* w : controls()) {
        if (w->isEnabled())
            w->setEnabled(false);
    }
    // Each toggle updates the saved-set and pinhole actions, which read mapperPending and
    // scanPending.
    updateSavedActions();
}

void Velmora::enableControls() {
    for (QWidget* w : controls()) {
        if (!w->isEnabled())
            w->setEnabled(true);
    }
    updateSavedActions();
}

void Velmora::startBusy() {
    // The movie is set again because stopBusy replaced it with an empty pixmap.
    ui->labelMovie->setMovie(busyMovie.get());
    ui->labelMovie->show();
    busyMovie->start();
}

void Velmora::stopBusy() {
    busyMovie->stop();
    ui->labelMovie->setPixmap(QPixmap());
}

VelmoraThread::Target Velmora::mapperTarget() const {
    // The worker gets a shared router, so it stays alive even after a new search drops it here;
    // the port-control gateway goes only when it is the target.
    return {shared(targetRouter), targetPortControl ? portControl : std::nullopt, heldPath()};
}

void Velmora::onBtnGetPortMaps() {
    // One worker run at a time: a request while one is outstanding is ignored.
    if (mapperPending)
        return;
    if (routers.count() == 0 && !portControl) {
        ui->status->setText(tr("No router to get portmaps from"));
        // A rescan wanted meanwhile may start here, since nothing runs.
        rescanIfWanted();
        return;
    }
    // An address the router has not given yet is asked again, by the worker.
    bool askAddress = false;
    if (targetRouter && !targetPortControl) {
        const auto known = knownAddresses.find(targetRouter);
        // Asked when no address is known or the known one is empty; a port-control target never
        // asks.
        askAddress = known == knownAddresses.end() || known->second.text.empty();
    }
    // Set before the call, so each slot that ends the run can clear it.
    mapperPending = true;
    mapper->list(mapperTarget(), askAddress);
    ui->status->setText(tr("Extracting port map information..."));
    disableControls();
    startBusy();
}

void Velmora::onBtnScan() {
    if (scanPending || mapperPending)
        return;
    ui->status->setText(tr("Scanning for UPnP routers..."));
    disableControls();
    startBusy();
    // The last search may still wait for a router's late answer: it goes on without the window,
    // which never waits for the network.
    if (scanner->isRunning()) {
        // The old scanner is detached and replaced, so its late answers reach no slot of the
        // window.
        retire(scanner);
        makeScanner();
    }
    vel::SearchOptions options;
    options.igd2 = ui->actionIncludeIGD2->isChecked();
    scanner->setOptions(options);
    scanPending = true;
    scanner->start();
}

void Velmora::makeScanner() {
    scanner = new ScannerThread(this);
    connect(scanner, &ScannerThread::searched, this, &Velmora::onScanFinished);
    connect(scanner, &ScannerThread::addressAnswered, this, &Velmora::onAddressAnswered);
}

void Velmora::onAddressAnswered(const std::shared_ptr<UPnPRouter>& router, const ScannerThread::ExternalAddress& address) {
    if (closing)
        return;
    // Only for a router the box still shows: a router of an earlier search is no longer one.
    const int index = static_cast<int>(std::find(routers.begin(), routers.end(), router.get()) - routers.begin());
    if (index >= routers.count())
        return;
    takeAddress(router.get(), address);
    // Box entries carry router positions; matching by data skips the port-control entry, whose
    // data is -1.
    for (int i = 0; i < ui->comboBox->count(); ++i)
        if (ui->comboBox->itemData(i).toInt() == index)
            ui->comboBox->setItemText(i, routerText(router.get()));
}

void Velmora::onScanFinished() {
    if (closing)
        return;
    scanPending = false;
    // The search ended, so a known router that opens later is no longer wanted.
    knownWanted = false;
    // A known router already listed is merged with the search instead of the box being refilled.
    if (knownRouter) {
        takeSearchBesideKnown();
        rescanIfWanted();
        return;
    }

    ui->comboBox->clear();
    portControl = scanner->portControl();
    targetPortControl = false;
    // A port-control gateway listed before but not found now loses its held rows.
    if (!portControl && listedPortControl) {
        listedPortControl = false;
        heldRows.clear();
    }
    // A failed search shows the system's message for its error code, or a general text when the
    // code is 0.
    if (scanner->routerCount() == 0 && !portControl) {
        if (!scanner->searchFailed())
            ui->status->setText(tr("No UPnP Routers found"));
        else if (scanner->searchError() != 0)
            ui->status->setText(
                tr("The search could not be sent: %1").arg(qt_error_string(scanner->searchError())));
        else
            ui->status->setText(tr("The search could not be completed"));
        // Only scanning is enabled again: there is nothing to list.
        ui->btnScan->setEnabled(true);
        stopBusy();
        rescanIfWanted();
        return;
    }

    if (scanner->routerCount() > 0)
        ui->status->setText(tr("%n routers found", nullptr, scanner->routerCount()));
    else
        ui->status->setText(tr("No UPnP Routers found; %1 answered").arg(ActionText::portControl(portControl)));
    ui->btnGetPortMaps->setEnabled(true);
    // Owned first, then stored as raw pointers in routers, so every pointer in routers has an
    // owner.
    adopt(scanner->found());
    routers = scanner->routers();
    // Addresses are taken only where the scanner has an entry for the router.
    for (int i = 0; i < routers.count() && i < static_cast<int>(scanner->externalAddresses().size()); ++i)
        knownAddresses[routers[i]] = scanner->externalAddresses()[static_cast<std::size_t>(i)];
    for (int i = 0; i < routers.count(); ++i)
        ui->comboBox->addItem(routerText(routers[i]), i);
    // After the UPnP routers; the first entry is chosen, so it serves where none answered.
    if (portControl)
        ui->comboBox->addItem(ActionText::portControl(portControl), portControlEntry);

    // The first entry made the new first router the target and the mapper works on it, so
    // nothing reaches the routers of earlier searches any more.
    if (targetPortControl || std::find(routers.begin(), routers.end(), targetRouter) == routers.end())
        targetRouter = nullptr;
    if (std::find(routers.begin(), routers.end(), listedRouter) == routers.end())
        listedRouter = nullptr;
    freeRoutersExcept(routers);
    rescanIfWanted();
}

void Velmora::onPortMapsExtracted(const vel::Array<PortMapInfo>& list, const VelmoraThread::Listing& listing) {
    if (closing)
        return;
    mapperPending = false;
    // The local address, stable IPv6 address and pinhole path are kept from every listing, failed
    // or not.
    takeListingFacts(listing);
    if (listing.addressAsked && targetRouter && !targetPortControl)
        takeAddress(targetRouter, {listing.externalAddress, listing.addressAnswered});
    // A port-control listing has its own status and table and none of the UPnP failure texts.
    if (targetPortControl) {
        showPortControlListing(listing);
        enableControls();
        stopBusy();
        rescanIfWanted();
        return;
    }
    const vel::UPnPFailure& failure = listing.failure;
    if (failure) {
        // Not an empty router: the rows of this router stay as they were.
        using Why = UPnPRouter::NoServiceReason;
        // Without a target router the reason is none, so the general failure text is shown.
        const Why why = targetRouter ? targetRouter->noServiceReason() : Why::none;
        if (why == Why::needsIGD2)
            // Its only connection service is of version 2: say how to use it, not just "nothing".
            showStatus(
                tr("The router %1 is an IGD:2 gateway: check %2 > \"%3\" to list and change its port maps")
                    .arg(targetRouterText, QtText::menuText(ui->menuOptions->title()),
                         QtText::menuText(ui->actionIncludeIGD2->text())));
        else if (why != Why::none && failure.kind == vel::UPnPFailure::noService && !failure.noLocalAddress)
            // Say why there is nothing to send to, rather than only that nothing was sent.
            showStatus(tr("The router %1 has no connection service: %2")
                           .arg(targetRouterText, QtText::note(targetRouter)));
        else
            showStatus(tr("The router %1 did not answer: %2").arg(targetRouterText, QtText::failure(failure)));
        // Old rows stay only when they are this router's; otherwise the table is emptied so it
        // never shows another router's rows under this failure.
        if (listedRouter != targetRouter || listedPortControl) {
            portMaps.clear();
            portMapFindings.clear();
            heldRows.clear();
            listedRouter = nullptr;
            listedPortControl = false;
            // readSaved comes before fillTable, which takes the saved marks.
            readSaved();
            fillTable();
        }
    } else {
        portMaps = list;
        portMapFindings = listing.findings;
        heldRows = listing.held;
        listedPortControl = false;
        listedRouter = targetRouter;
        // The local address is remembered per router, so onAddPortMap can hint it later.
        listedLocal = listedRouter ? listing.routerLocalIP : std::string();
        if (listedRouter)
            knownLocal[listedRouter] = listedLocal;
        // %n picks the plural form for the count.
        QString status = tr("%n portmaps on %1", nullptr, portMaps.count()).arg(targetRouterText);
        // Where several connections are, the one used, and those that are dead.
        if (!listing.chosenConnection.empty())
            status +=
                QLatin1Char('\n') + tr("Connection used: %1").arg(QtText::fromUtf8(listing.chosenConnection));
        for (const std::string& dead : listing.deadConnections)
            status +=
                QLatin1Char('\n') +
                tr("Dead connection, not used: %1 (it has no external address)").arg(QtText::fromUtf8(dead));
        // A damaged description still gave services; the user learns that the list may lack some.
        if (const QString note = QtText::note(targetRouter); !note.isEmpty())
            status += QStringLiteral(" (") + note + QLatin1Char(')');
        // The router's hint goes below the listing's own line.
        QString routerHints = QtText::findingLines(targetRouterFindings);
        // The note of the action that led here goes above the listing once; actionNote is cleared
        // so it is not shown again.
        listingNote = actionNote;
        actionNote.clear();
        listingBase = status + (routerHints.isEmpty() ? QString() : QLatin1Char('\n') + routerHints);
        // The pinholes this computer opened are listed too; gateways cannot list them.
        if (!heldRows.empty())
            listingBase +=
                QLatin1Char('\n') +
                tr("IPv6 pinholes this computer opened here: %n, listed below the port maps (gateways keep "
                   "no listing of them)",
                   nullptr, static_cast<int>(heldRows.size()));
        if (!listing.heldError.empty())
            listingBase +=
                QLatin1Char('\n') + tr("The record of the IPv6 pinholes this computer opened cannot be "
                                       "read: %1")
                                        .arg(QtText::fromUtf8(listing.heldError));
        readSaved();
        fillTable();
        // showListingStatus also stores the text, so refreshSaved can tell later whether the
        // status line still shows this listing.
        showListingStatus();
        rememberListedRouter();
    }
    enableControls();
    // While the first search still runs beside a known router, scanning stays disabled and the
    // busy movie goes on.
    if (scanPending) {
        // A known router listed while the search still runs: that search goes on.
        ui->btnScan->setEnabled(false);
    } else {
        stopBusy();
    }
    // A rescan wanted while this run went on starts now.
    rescanIfWanted();
}

void Velmora::onIncludeIGD2Toggled(bool on) {
    WindowSettings::setIncludeIGD2(on);
    // The option takes effect only with a new search; it starts now or when the running work ends.
    rescanWanted = true;
    rescanIfWanted();
}

void Velmora::rescanIfWanted() {
    // Nothing starts while closing or during a run; the wish stays until a run's end calls this
    // again.
    if (!rescanWanted || closing || scanPending || mapperPending)
        return;
    rescanWanted = false;
    onBtnScan();
}

void Velmora::showStatus(const QString& text) {
    // A pending action note goes above the text once and is then cleared.
    if (actionNote.isEmpty()) {
        ui->status->setText(text);
        return;
    }
    ui->status->setText(actionNote + QLatin1Char('\n') + text);
    actionNote.clear();
}

void Velmora::fillTable() {
    // The saved marks come from the last read, one per port map; the held rows are passed after
    // them.
    table->fill(portMaps, portMapFindings, saved->marks(portMaps.count()),
                QtText::menuText(ui->actionRestore->text()), heldRows);
    std::vector<OutsidePanel::Row> rows;
    // The last field is false here; onTestOutside sets it for rows whose internal client is this
    // computer's address.
    for (int i = 0; i < portMaps.count(); ++i)
        rows.push_back({i, portMaps[i].protocol, portMaps[i].externalPort, portMaps[i].internalPort, false});
    if (outside)
        outside->decorate(listedRouter, rows, *table);
    updateSavedActions();
}

void Velmora::onTestOutside(bool selectedOnly) {
    if (!listedRouter || listedPortControl) {
        showStatus(
            tr("List the port maps of a UPnP router first: its port maps are what is tested from outside"));
        return;
    }
    std::vector<int> chosen;
    if (selectedOnly) {
        // Selected port maps or every port map; held rows are not among them.
        chosen = table->selectedMappings();
    } else {
        for (int i = 0; i < portMaps.count(); ++i)
            chosen.push_back(i);
    }
    std::vector<OutsidePanel::Row> rows;
    for (int i : chosen) {
        const vel::UPnPRouter::PortMapInfo& m = portMaps[i];
        // A row counts as this computer's when its internal client equals the address the listing
        // learnt; with none learnt, no row does.
        rows.push_back(
            {i, m.protocol, m.externalPort, m.internalPort,
             !listedLocal.empty() && QtText::fromLib(m.internalClient).toStdString() == listedLocal});
    }
    // The router's external address, or empty when unknown, goes with the test.
    auto address = knownAddresses.find(listedRouter);
    showStatus(outside->test(listedRouter, rows,
                             address == knownAddresses.end() ? QString()
                                                             : QString::fromStdString(address->second.text)));
}

void Velmora::onOutsideTested() {
    if (closing)
        return;
    fillTable();
    showStatus(outside->statusText());
}

bool Velmora::eventFilter(QObject* watched, QEvent* event) {
    // Only the table viewport's resizes refit columns; every event is still passed on.
    if (watched == ui->table->viewport() && event->type() == QEvent::Resize)
        table->fit();
    return QMainWindow::eventFilter(watched, event);
}

void Velmora::onPortMapDeleteStarted(const PortMapInfo& record) {
    if (closing)
        return;
    const PortMapInfo* info = &record;
    ui->status->setText(tr("Deleting port map: %1 - %2 - %3 - Int.Port: %4 Ext.Port: %5")
                            .arg(QtText::fromLib(info->description), QtText::fromLib(info->internalClient),
                                 info->protocol == 0 ? QStringLiteral("TCP") : QStringLiteral("UDP"),
                                 QString::number(info->internalPort), QString::number(info->externalPort)));
    startBusy();
}

void Velmora::onPortMapDeleteComplete(const VelmoraThread::Deleted& deleted) {
    if (closing)
        return;
    stopBusy();
    // mapperPending is cleared before onBtnGetPortMaps, which would otherwise ignore the request;
    // the deletion's note shows above the new listing.
    mapperPending = false;
    actionNote = ActionText::deleted(deleted);
    onBtnGetPortMaps();
}

void Velmora::onSetTargetRouter(int index) {
    // A cleared box reports index -1.
    if (index < 0)
        return;
    // Checked by data first: the port-control entry sits after the routers, at index
    // routers.count().
    if (ui->comboBox->itemData(index).toInt() == portControlEntry && portControl) {
        targetRouter = nullptr;
        targetPortControl = true;
        targetRouterFindings.clear();
        targetRouterText = ActionText::portControl(portControl);
        // click() does nothing while the button is disabled, so a choice during a run starts no
        // listing.
        ui->btnGetPortMaps->click();
        return;
    }
    if (index >= routers.count())
        return;
    targetPortControl = false;
    targetRouter = routers[index];
    // What the router told so far; an address it has not given is asked again with its listing.
    const auto known = knownAddresses.find(targetRouter);
    const ScannerThread::ExternalAddress address =
        known == knownAddresses.end() ? ScannerThread::ExternalAddress() : known->second;
    targetRouterFindings = address.answered ? vel::Reachability::routerFindings(address.text)
                                            : std::vector<vel::Finding>();
    targetRouterText = routerText(targetRouter);
    ui->btnGetPortMaps->click();
}

void Velmora::onAddPortMap() {
    // The address a mapping to this computer would use; only a hint, the field stays empty.
    QString local;
    // For a port-control target the hint is the local address from the last listing.
    if (targetPortControl)
        local = portControlLocal;
    else if (const auto known = knownLocal.find(targetRouter); targetRouter && known != knownLocal.end())
        local = QString::fromStdString(known->second);
    addDialog->setInternalHostHint(local.isEmpty() ? QString() : tr("this computer: %1").arg(local));
    addDialog->show();
}

void Velmora::onDeletePortMap() {
    if (mapperPending)
        return;
    // Each row names its own record: the listing's entry, or the held record's.
    vel::Array<PortMapInfo> records;
    std::vector<vel::HeldEntry> held;
    // Selected indexes beyond the current lists are skipped.
    for (int m : table->selectedMappings())
        if (m < portMaps.count())
            records.append(portMaps[m]);
    for (int h : table->selectedHeld())
        if (h < static_cast<int>(heldRows.size()))
            held.push_back(heldRows[h]);

    // A run without records would report nothing, and the window would wait for it forever.
    if (records.count() == 0 && held.empty())
        return;
    mapperPending = true;
    // Controls stay disabled until onPortMapDeleteComplete; onPortMapDeleteStarted starts the busy
    // movie.
    mapper->deleteMaps(mapperTarget(), records, held);
    disableControls();
}

void Velmora::onPortMapCreated() {
    // The dialog opens only while idle and blocks the window, so no run can be outstanding;
    // should one be, the entry stays in the dialog rather than racing it.
    if (mapperPending)
        return;
    // A port-control add needs a record path and an IP address; the first failing check is shown
    // and the dialog stays open.
    if (targetPortControl && portControl) {
        const QString protocol = QString::fromLatin1(portControl->protocolName());
        QString why;
        // Without the record, the mapping's nonce would be lost: it could be neither renewed
        // nor deleted.
        const auto host = vel::IpAddress::parse(addDialog->internalHost().trimmed().toStdString());
        if (saved->path().empty())
            why = tr("The port map cannot be created over %1: neither XDG_CONFIG_HOME nor HOME is set, so "
                     "there is no place to record it")
                      .arg(protocol);
        else if (!host)
            why = tr("Over %1 the internal host must be an IP address: %2")
                      .arg(protocol, addDialog->internalHost());
        if (!why.isEmpty()) {
            QMessageBox box(QMessageBox::Critical, QString(), why, QMessageBox::Ok);
            box.exec();
            // Returned before hiding, so the entry stays in the dialog.
            return;
        }
        vel::PortControlActions::AddRequest request;
        request.protocol = addDialog->protocol();
        request.externalPort = addDialog->externalPort();
        request.internalPort = addDialog->internalPort();
        // The dialog asks for no lease, and these mappings always end: the default is asked.
        request.lifetime = vel::PortControlActions::defaultLifetime;
        request.internalAddress = host;
        request.description = addDialog->portMapName().toStdString();
        request.keep = addDialog->keep();
        mapperPending = true;
        mapper->addHeld(mapperTarget(), request);
        ui->status->setText(tr("Creating port map..."));
        disableControls();
        startBusy();
        addDialog->hide();
        return;
    }
    PortMapInfo info(QtText::toLib(addDialog->portMapName()).c_str(), "", addDialog->externalPort(),
                     QtText::toLib(addDialog->internalHost()).c_str(), addDialog->internalPort(),
                     addDialog->protocol(), 0, true);
    // A mapping to keep that could not be saved is not added either: the entry stays in the
    // dialog, where the box can be cleared.
    const bool keep = addDialog->keep();
    if (keep) {
        // The entry as the worker will save it, this computer's address as the last listing learnt it.
        const auto local = knownLocal.find(targetRouter);
        // No target router means nothing to check here, and the add goes on.
        const QString why = targetRouter ? saved->whyNotKept(*targetRouter, info,
                                                             local == knownLocal.end() ? std::string() : local->second)
                                         : QString();
        if (!why.isEmpty()) {
            QMessageBox box(QMessageBox::Critical, QString(),
                            tr("The port map cannot be kept, so it was not created: %1").arg(why),
                            QMessageBox::Ok);
            box.exec();
            return;
        }
    }
    mapperPending = true;
    // The worker saves the entry only when keeping was asked and a router is the target; otherwise
    // it only adds.
    if (keep && targetRouter)
        mapper->add(mapperTarget(), info, saved->set(), vel::savedRouterOf(*targetRouter));
    else
        mapper->add(mapperTarget(), info);
    ui->status->setText(tr("Creating port map..."));
    disableControls();
    startBusy();
    addDialog->hide();
}

void Velmora::onPortMapCanceled() {
    addDialog->hide();
}

void Velmora::onHeaderSectionClicked(int column) {
    table->sortBy(column);
}

void Velmora::onReport() {
    // The report thread is made on first use and reused after.
    if (!reporter) {
        reporter = new ReportThread(this);
        connect(reporter, &ReportThread::reportReady, this, &Velmora::onReportReady);
    }
    // A second request while a report runs is ignored.
    if (reporter->isRunning())
        return;
    ui->actionReport->setEnabled(false);
    showStatus(tr("Preparing the router report: a search, and one trial port map on each router, "
                  "deleted again..."));
    vel::SearchOptions options;
    options.igd2 = ui->actionIncludeIGD2->isChecked();
    // The report searches as long as the window's own search.
    reporter->start(options, ScannerThread::searchSeconds);
}

void Velmora::onReportReady(const QString& text) {
    if (closing)
        return;
    ui->actionReport->setEnabled(true);
    showStatus(tr("The router report is ready"));
    auto* dialog = new QDialog(this);
    // The dialog is deleted when closed; each report gets its own dialog, shown without blocking
    // the window.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("reportDialog"));
    dialog->setWindowTitle(tr("Router Report"));
    auto* layout = new QVBoxLayout(dialog);
    auto* view = new QPlainTextEdit(text, dialog);
    view->setObjectName(QStringLiteral("reportText"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
    QPushButton* save = buttons->addButton(tr("Save..."), QDialogButtonBox::ActionRole);
    // Both lambdas capture their own copy of the text, so they work after this slot returns.
    connect(copy, &QPushButton::clicked, dialog, [text] { QGuiApplication::clipboard()->setText(text); });
    connect(save, &QPushButton::clicked, dialog, [dialog, text] {
        const QString path = QFileDialog::getSaveFileName(
            dialog, tr("Save Router Report"), QStringLiteral("velmora-report.txt"), tr("Text files (*.txt)"));
        if (path.isEmpty())
            return;
        QFile file(path);
        // A failed open, or a write that returns -1, shows the file's error.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            QMessageBox::warning(dialog, tr("Router Report"),
                                 tr("The report could not be saved: %1").arg(file.errorString()));
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    layout->addWidget(buttons);
    dialog->resize(720, 520);
    dialog->show();
}

void Velmora::onAbout() {
    // The about dialog is modal and lives only for exec().
    aboutdlg dialog(nullptr);
    dialog.exec();
}

void Velmora::onPortMapAdded(const VelmoraThread::Added& added) {
    if (closing)
        return;
    mapperPending = false;
    // Port-control adds have their own note text and no failure handling here.
    if (targetPortControl) {
        actionNote = ActionText::heldAdded(added);
        onBtnGetPortMaps();
        return;
    }
    const vel::UPnPFailure& failure = added.failure;
    // Created, but the gateway's entry may tell otherwise.
    actionNote = failure ? tr("Port map not created: %1").arg(QtText::failure(failure))
                         : QtText::findingLines(added.findings);
    // The lease the router granted, read back, where it is not the one asked (the table shows
    // it either way).
    if (!failure && added.lease && !UPnPRouter::leaseNote(*added.lease).isEmpty())
        actionNote = nonEmpty({leaseLine(*added.lease), actionNote}).join(QLatin1Char('\n'));
    // The keeping note, when there is one, goes last.
    if (added.keeping)
        actionNote = nonEmpty({actionNote, saved->keepingNote(*added.keeping)}).join(QLatin1Char('\n'));
    // The worker ran on the target router; it also asked for the connection status.
    if (added.routerChecked)
        targetRouterFindings = added.routerFindings;
    // Every add ends with a new listing that shows actionNote above it.
    onBtnGetPortMaps();
}

void Velmora::adopt(const std::vector<std::shared_ptr<UPnPRouter>>& list) {
    // Routers already owned are skipped, so a router has one entry in ownedRouters however often
    // it is adopted.
    for (const std::shared_ptr<UPnPRouter>& router : list)
        if (!shared(router.get()))
            ownedRouters.push_back(router);
}

void Velmora::freeRoutersExcept(const vel::Array<UPnPRouter*>& keep) {
    // Everything keyed by a router not in keep is dropped, so no map holds a pointer to a router
    // the window no longer owns.
    auto gone = [&keep](const UPnPRouter* p) { return std::find(keep.begin(), keep.end(), p) == keep.end(); };
    std::erase_if(knownAddresses, [&gone](const auto& entry) { return gone(entry.first); });
    std::erase_if(knownLocal, [&gone](const auto& entry) { return gone(entry.first); });
    std::erase_if(ownedRouters, [&gone](const std::shared_ptr<UPnPRouter>& p) { return gone(p.get()); });
}

void Velmora::takeAddress(const UPnPRouter* router, const ScannerThread::ExternalAddress& address) {
    // Once given, an address stays; a question the router did not answer changes nothing.
    ScannerThread::ExternalAddress& known = knownAddresses[router];
    // e.g. a known address and an answered empty text: kept; no known text and an answered empty
    // text: replaced, marking the router answered; an unanswered empty text: ignored.
    if (!address.text.empty() || (address.answered && known.text.empty()))
        known = address;
    // Only the target's label and findings are refreshed here; the box entry is the caller's.
    if (router != targetRouter)
        return;
    targetRouterText = routerText(router);
    if (known.answered)
        targetRouterFindings = vel::Reachability::routerFindings(known.text);
}

// --- saved port maps -------------------------------------------------------------------------

void Velmora::readSaved() {
    // The panel learns which router is listed before it reads, since read() compares against it.
    saved->setListed(listedRouter, listedLocal);
    saved->read(portMaps);
}

void Velmora::refreshSaved() {
    // The rows keep their selection across the new marks.
    const std::vector<int> selected = table->selectedMappings();
    // The status line is redrawn only if it still shows the listing's own text, not a later
    // message.
    const bool statusOurs = !listingShown.isEmpty() && ui->status->text() == listingShown;
    readSaved();
    fillTable();
    table->reselect(selected);
    if (statusOurs)
        showListingStatus();
}

void Velmora::showListingStatus() {
    // Action note, listing text, then the saved-set line, each only when not empty.
    listingShown = nonEmpty({listingNote, listingBase, saved->line()}).join(QLatin1Char('\n'));
    ui->status->setText(listingShown);
}

void Velmora::updateSavedActions() {
    // Saved-set edits name the listed router; a run or a listing of another router waits.
    saved->updateActions(!mapperPending && !scanPending && listedRouter && listedRouter == targetRouter,
                         table->selectedMappings());
    updatePinholeAction();
}

void Velmora::updateKeeperStatus() {
    saved->updateKeeperStatus();
}

void Velmora::onWatchSaved() {
    if (closing)
        return;
    // The keeper status is refreshed on every tick, even during a run.
    updateKeeperStatus();
    // A run's end reads the set anyway.
    if (!mapperPending && !scanPending && saved->changed())
        refreshSaved();
}

void Velmora::onTableContextMenu(const QPoint& pos) {
    // The row under the cursor is selected first, so the menu's actions reflect it.
    table->selectRowAt(pos);
    updateSavedActions();
    // No menu over empty space.
    if (table->anySelected())
        rowMenu->popup(ui->table->viewport()->mapToGlobal(pos));
}

void Velmora::onCopySelected() {
    if (table->anySelected())
        QGuiApplication::clipboard()->setText(table->selectedText());
}

void Velmora::onKeepSelected() {
    // The actions' state is worked out again first, so the edit runs only under the conditions
    // that enable it.
    updateSavedActions();
    if (ui->actionKeep->isEnabled())
        showSavedEdit(saved->keep(table->selectedMappings(), portMaps));
}

void Velmora::onStopKeepingSelected() {
    updateSavedActions();
    if (ui->actionStopKeeping->isEnabled())
        showSavedEdit(saved->stopKeeping(table->selectedMappings()));
}

void Velmora::onForgetMissing() {
    updateSavedActions();
    if (ui->actionForgetMissing->isEnabled())
        showSavedEdit(saved->forgetMissing());
}

void Velmora::showSavedEdit(const QString& note) {
    // The edit's note goes above the listing; refreshSaved reads the set again so the marks show
    // the change.
    listingNote = note;
    refreshSaved();
    showListingStatus();
}

void Velmora::onRestoreMissing() {
    updateSavedActions();
    if (!ui->actionRestore->isEnabled())
        return;
    mapperPending = true;
    // The entries the listed router lost go to the worker; onPortMapsRestored ends the run.
    mapper->restore(mapperTarget(), saved->missing());
    ui->status->setText(tr("Adding saved port maps again..."));
    disableControls();
    startBusy();
}

void Velmora::onPortMapsRestored(const std::vector<vel::Restored>& restored) {
    if (closing)
        return;
    mapperPending = false;
    // One word on the record is enough: each failure has the same cause.
    QString unrecorded;
    // recordAdded runs for each restored entry; unrecorded takes a note only while still empty, so
    // the first non-empty note stays.
    for (const vel::Restored& r : restored)
        if (!r.failure)
            if (const QString note = saved->recordAdded(r.entry, r.host); unrecorded.isEmpty())
                unrecorded = note;
    actionNote = ActionText::restored(restored, unrecorded);
    onBtnGetPortMaps();
}

// --- PCP and NAT-PMP gateways, and IPv6 pinholes ---------------------------------------------

std::string Velmora::heldPath() const {
    return saved->heldPath();
}

void Velmora::takeListingFacts(const VelmoraThread::Listing& listing) {
    // Facts the add and pinhole dialogs use later, taken from every listing.
    portControlLocal = QString::fromStdString(listing.localAddress);
    stableIPv6 = QString::fromStdString(listing.stableIPv6);
    pinholeVia = listing.pinholeVia;
}

void Velmora::showPortControlListing(const VelmoraThread::Listing& listing) {
    const QString protocol = portControl ? QString::fromLatin1(portControl->protocolName()) : QString();
    const std::string& error = listing.heldError;
    // With an unreadable record or no record path, port-control rows already shown stay; otherwise
    // the table is emptied.
    if (!error.empty() || saved->path().empty()) {
        // Not an empty gateway: what it holds is unknown.
        const QString why = error.empty() ? tr("neither XDG_CONFIG_HOME nor HOME is set") : QtText::fromUtf8(error);
        showStatus(tr("What this computer holds on %1 is unknown: its record cannot be read: %2")
                       .arg(targetRouterText, why));
        if (!listedPortControl) {
            portMaps.clear();
            portMapFindings.clear();
            heldRows.clear();
            listedRouter = nullptr;
            readSaved();
            fillTable();
        }
        return;
    }
    portMaps.clear();
    portMapFindings.clear();
    listedRouter = nullptr;
    listedPortControl = true;
    heldRows = listing.held;
    listingNote = actionNote;
    actionNote.clear();
    // e.g. two held entries read "Held on" the gateway's name with 2, then the line naming the
    // protocol.
    listingBase =
        tr("Held on %1: %n", nullptr, static_cast<int>(heldRows.size())).arg(targetRouterText) +
        QLatin1Char('\n') +
        tr("%1 gateways keep no listing: these are the port maps and IPv6 pinholes this computer made "
           "there")
            .arg(protocol);
    readSaved();
    fillTable();
    showListingStatus();
}

void Velmora::updatePinholeAction() {
    if (actionOpenPinhole)
        actionOpenPinhole->setEnabled(!mapperPending && !scanPending && (targetRouter || targetPortControl) &&
                                      ui->btnAdd->isEnabled());
}

void Velmora::onOpenPinhole() {
    // Worked out again before opening, as with the saved-set actions.
    updatePinholeAction();
    if (!actionOpenPinhole->isEnabled())
        return;
    pinholeDialog->prepare(stableIPv6, ActionText::pinholeVia(pinholeVia, targetRouterText));
    pinholeDialog->show();
}

void Velmora::onPinholeCreated() {
    if (mapperPending)
        return;
    // Without the record a pinhole could be neither renewed nor closed from here.
    if (saved->path().empty()) {
        QMessageBox box(
            QMessageBox::Critical, QString(),
            tr("The pinhole cannot be opened: neither XDG_CONFIG_HOME nor HOME is set, so there is no "
               "place to record it"),
            QMessageBox::Ok);
        box.exec();
        return;
    }
    vel::PortControlActions::AddRequest request;
    request.kind = vel::HeldEntry::Kind::pinhole;
    request.protocol = pinholeDialog->protocol();
    request.externalPort = pinholeDialog->port();
    // A pinhole opens one port, so the external and internal ports are the same.
    request.internalPort = pinholeDialog->port();
    request.lifetime = static_cast<std::uint32_t>(pinholeDialog->lease());
    request.internalAddress = vel::IpAddress::parse(pinholeDialog->address().toStdString());
    request.description = "Velmora";
    request.keep = pinholeDialog->keep();
    mapperPending = true;
    mapper->openPinhole(mapperTarget(), request);
    ui->status->setText(tr("Opening IPv6 pinhole..."));
    disableControls();
    startBusy();
    pinholeDialog->hide();
}

void Velmora::onPinholeCanceled() {
    pinholeDialog->hide();
}

void Velmora::onPinholeOpened(const VelmoraThread::Added& opened) {
    if (closing)
        return;
    mapperPending = false;
    // mapperPending is cleared and the opening's note shows above the new listing, as after an
    // add.
    actionNote = ActionText::pinholeOpened(opened);
    onBtnGetPortMaps();
}
