#include "Velmora.h"

#include "Addportmapdlg.h"
#include "ScannerThread.h"
#include "VelmoraThread.h"
#include "aboutdlg.h"
#include "net/Socket.h"
#include "ui_Velmora.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QIcon>
#include <QMovie>
#include <QPixmap>

#include <algorithm>

using vel::UPnPRouter;
using PortMapInfo = vel::UPnPRouter::PortMapInfo;

namespace {

enum Column { ColName, ColProtocol, ColExternalPort, ColInternalHost, ColInternalPort };

// The remote host has no column, but a gateway keys a mapping by it: the name cell carries it
// as item data so that a delete names the mapping that was listed.
constexpr int RemoteHostRole = Qt::UserRole;

// Library texts are bytes; they cross into Qt one byte per character.
QString toQt(const vel::String& s) {
    return QString::fromLatin1(s.c_str(), s.length());
}

vel::String toVel(const QString& s) {
    QByteArray bytes = s.toLatin1();
    return vel::String(bytes.constData(), static_cast<int>(bytes.size()));
}

QString routerText(UPnPRouter* router) {
    return toQt(router->getExternalIPAddress()) + QStringLiteral(" - ") + toQt(router->friendlyName());
}

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

int cellNumber(const QTableWidgetItem* item) {
    bool ok = false;
    int n = item ? item->text().toInt(&ok) : 0;
    return ok ? n : 0;
}

QString cellText(const QTableWidgetItem* item) {
    return item ? item->text() : QString();
}

} // namespace

Velmora::Velmora(QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), ui(std::make_unique<Ui::VelmoraClass>()) {
    ui->setupUi(this);
    busyMovie = std::make_unique<QMovie>(QStringLiteral(":/Velmora/Resources/busy.gif"));

    vel::socketStartup();

    scanner = new ScannerThread(this);
    mapper = new VelmoraThread(this);
    addDialog = new Addportmapdlg(this);
    addDialog->hide();

    connect(ui->btnGetPortMaps, &QPushButton::clicked, this, &Velmora::onBtnGetPortMaps);
    connect(ui->btnScan, &QPushButton::clicked, this, &Velmora::onBtnScan);
    connect(ui->btnDelete, &QPushButton::clicked, this, &Velmora::onDeletePortMap);
    connect(ui->btnAdd, &QPushButton::clicked, this, &Velmora::onAddPortMap);
    connect(addDialog, &Addportmapdlg::accepted, this, &Velmora::onPortMapCreated);
    connect(addDialog, &Addportmapdlg::rejected, this, &Velmora::onPortMapCanceled);
    connect(scanner, &QThread::finished, this, &Velmora::onScanFinished);
    connect(mapper, &VelmoraThread::portMapsExtracted, this, &Velmora::onPortMapsExtracted);
    connect(mapper, &VelmoraThread::portMapDeleted, this, &Velmora::onPortMapDeleteStarted);
    connect(ui->comboBox, &QComboBox::currentIndexChanged, this, &Velmora::onSetTargetRouter);
    connect(ui->table->horizontalHeader(), &QHeaderView::sectionPressed, this,
            &Velmora::onHeaderSectionClicked);
    connect(mapper, &VelmoraThread::PortMapDeleteComplete, this, &Velmora::onPortMapDeleteComplete);
    connect(ui->btnAdd, &QPushButton::clicked, addDialog, &Addportmapdlg::shown);
    connect(ui->actionAbout, &QAction::triggered, this, &Velmora::onAbout);
    connect(mapper, &VelmoraThread::portMapAdded, this, &Velmora::onPortMapAdded);

    setWindowIcon(QIcon(QStringLiteral(":/Velmora/Resources/upnp-big.png")));
    ui->labelMovie->setMovie(busyMovie.get());

    ui->btnScan->click();
}

Velmora::~Velmora() {
    closing = true;
    scanner->wait();
    mapper->wait();
    // Reports still queued for this window are dropped with it; deliver them now so that the
    // records they carry are freed (the slots do nothing else while closing).
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    adopt(scanner->routers());
    routers.free();
    targetRouter = nullptr;
    ownedRouters.clear();
    try {
        vel::socketCleanup();
    } catch (const vel::SocketException&) {
        // Nothing left to do about it while the window goes away.
    }
}

std::array<QWidget*, 5> Velmora::controls() const {
    return {ui->comboBox, ui->btnGetPortMaps, ui->btnScan, ui->btnAdd, ui->btnDelete};
}

void Velmora::disableControls() {
    for (QWidget* w : controls()) {
        if (w->isEnabled())
            w->setEnabled(false);
    }
}

void Velmora::enableControls() {
    for (QWidget* w : controls()) {
        if (!w->isEnabled())
            w->setEnabled(true);
    }
}

void Velmora::startBusy() {
    ui->labelMovie->setMovie(busyMovie.get());
    ui->labelMovie->show();
    busyMovie->start();
}

void Velmora::stopBusy() {
    busyMovie->stop();
    ui->labelMovie->setPixmap(QPixmap());
}

void Velmora::prepareMapper(int operation) {
    // Only reached when the previous run has reported its end, but it may still be returning:
    // its setters are for a thread that is not running.
    mapper->wait();
    mapper->setOperation(operation);
    mapper->setRouter(targetRouter);
}

void Velmora::runMapper() {
    mapperPending = true;
    mapper->start();
}

void Velmora::onBtnGetPortMaps() {
    if (mapperPending)
        return;
    if (routers.count() == 0) {
        ui->status->setText(tr("No router to get portmaps from"));
        return;
    }
    prepareMapper(VelmoraThread::List);
    runMapper();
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
    scanner->wait();
    scanPending = true;
    scanner->start();
}

void Velmora::onScanFinished() {
    if (closing)
        return;
    // finished() comes from the thread's last moments; let it end before its list is read.
    scanner->wait();
    scanPending = false;

    ui->comboBox->clear();
    if (scanner->routerCount() == 0) {
        ui->status->setText(tr("No UPnP Routers found"));
        ui->btnScan->setEnabled(true);
        stopBusy();
        return;
    }

    ui->status->setText(QString::number(scanner->routerCount()) + tr(" routers found"));
    ui->btnGetPortMaps->setEnabled(true);
    adopt(scanner->routers());
    routers = scanner->routers();
    for (int i = 0; i < routers.count(); ++i)
        ui->comboBox->addItem(routerText(routers[i]), i);

    // The first entry made the new first router the target and the mapper works on it, so
    // nothing reaches the routers of earlier searches any more.
    if (std::find(routers.begin(), routers.end(), targetRouter) == routers.end())
        targetRouter = nullptr;
    freeRoutersExcept(routers);
}

void Velmora::onPortMapsExtracted(vel::Array<PortMapInfo>* list) {
    if (closing)
        return;
    mapperPending = false;
    portMaps = *list;

    ui->status->setText(QString::number(portMaps.count()) + tr(" portmaps on ") + targetRouterText);
    ui->table->clearContents();
    ui->table->setRowCount(0);
    for (int i = 0; i < portMaps.count(); ++i) {
        const PortMapInfo& info = portMaps[i];
        ui->table->insertRow(i);
        QTableWidgetItem* name = cell(toQt(info.description));
        name->setData(RemoteHostRole, toQt(info.remoteHost));
        ui->table->setItem(i, ColName, name);
        ui->table->setItem(i, ColProtocol,
                           cell(info.protocol == 0 ? QStringLiteral("TCP") : QStringLiteral("UDP")));
        ui->table->setItem(i, ColExternalPort, cell(QString::number(info.externalPort)));
        ui->table->setItem(i, ColInternalHost, cell(toQt(info.internalClient)));
        ui->table->setItem(i, ColInternalPort, cell(QString::number(info.internalPort)));
    }
    enableControls();
    stopBusy();
}

void Velmora::onPortMapDeleteStarted(PortMapInfo* info) {
    std::unique_ptr<PortMapInfo> owned(info);
    if (closing)
        return;
    ui->status->setText(tr("Deleting port map: ") + toQt(info->description) + QStringLiteral(" - ") +
                        toQt(info->internalClient) + QStringLiteral(" - ") +
                        (info->protocol == 0 ? QStringLiteral("TCP - ") : QStringLiteral("UDP - ")) +
                        tr("Int.Port: ") + QString::number(info->internalPort) + tr(" Ext.Port: ") +
                        QString::number(info->externalPort));
    startBusy();
}

void Velmora::onPortMapDeleteComplete() {
    if (closing)
        return;
    stopBusy();
    mapperPending = false;
    onBtnGetPortMaps();
}

void Velmora::onSetTargetRouter(int index) {
    if (index < 0 || index >= routers.count())
        return;
    targetRouter = routers[index];
    targetRouterText = routerText(targetRouter);
    ui->btnGetPortMaps->click();
}

void Velmora::onAddPortMap() {
    addDialog->show();
}

void Velmora::onDeletePortMap() {
    const QList<QTableWidgetItem*> selected = ui->table->selectedItems();
    if (selected.isEmpty() || mapperPending)
        return;

    QList<int> rows;
    for (const QTableWidgetItem* item : selected) {
        if (!rows.contains(item->row()))
            rows.append(item->row());
    }

    vel::Array<PortMapInfo> records;
    for (int row : rows) {
        PortMapInfo info;
        const QTableWidgetItem* name = ui->table->item(row, ColName);
        info.description = toVel(cellText(name));
        if (name)
            info.remoteHost = toVel(name->data(RemoteHostRole).toString());
        info.protocol = cellText(ui->table->item(row, ColProtocol)) == QLatin1String("TCP") ? 0 : 1;
        info.externalPort = cellNumber(ui->table->item(row, ColExternalPort));
        info.internalClient = toVel(cellText(ui->table->item(row, ColInternalHost)));
        info.internalPort = cellNumber(ui->table->item(row, ColInternalPort));
        records.append(info);
    }

    prepareMapper(VelmoraThread::Delete);
    mapper->setDeleteList(records);
    runMapper();
    disableControls();
}

void Velmora::onPortMapCreated() {
    // The dialog opens only while idle and blocks the window, so no run can be outstanding;
    // should one be, the entry stays in the dialog rather than racing it.
    if (mapperPending)
        return;
    PortMapInfo info(toVel(addDialog->portMapName()).c_str(), "", addDialog->externalPort(),
                     toVel(addDialog->internalHost()).c_str(), addDialog->internalPort(),
                     addDialog->protocol(), 0, true);
    prepareMapper(VelmoraThread::Add);
    mapper->setPortMap(info);
    ui->status->setText(tr("Creating port map..."));
    runMapper();
    disableControls();
    startBusy();
    addDialog->hide();
}

void Velmora::onPortMapCanceled() {
    addDialog->hide();
}

void Velmora::onHeaderSectionClicked(int column) {
    // Always ascending text order: the header's own default order is descending here.
    ui->table->sortByColumn(column, Qt::AscendingOrder);
    ui->table->horizontalHeader()->setSelectionMode(QAbstractItemView::NoSelection);
}

void Velmora::onAbout() {
    aboutdlg dialog(nullptr);
    dialog.exec();
}

void Velmora::onPortMapAdded() {
    if (closing)
        return;
    mapperPending = false;
    onBtnGetPortMaps();
}

void Velmora::adopt(const vel::Array<UPnPRouter*>& list) {
    for (UPnPRouter* router : list) {
        auto known =
            std::find_if(ownedRouters.begin(), ownedRouters.end(),
                         [router](const std::unique_ptr<UPnPRouter>& p) { return p.get() == router; });
        if (known == ownedRouters.end())
            ownedRouters.emplace_back(router);
    }
}

void Velmora::freeRoutersExcept(const vel::Array<UPnPRouter*>& keep) {
    std::erase_if(ownedRouters, [&keep](const std::unique_ptr<UPnPRouter>& p) {
        return std::find(keep.begin(), keep.end(), p.get()) == keep.end();
    });
}
