// SPDX-License-Identifier: MIT
// The view from outside in the window.
#include "OutsidePanel.h"

#include "Outsidedlg.h"
#include "PortMapTable.h"
#include "outside/OutsideSettings.h"

#include <QAction>
#include <QMenu>
#include <QStyle>
#include <QWidget>

#include <atomic>
#include <memory>

namespace {

// fromStdString reads the library's strings as UTF-8 for the texts below.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// One action in the port maps menu tests every map of this computer (testWanted(false)). One in
// the row menu tests the selected rows (testWanted(true)). The third opens the options. The worker
// is a child of the panel, and its finished signal drives onFinished.
OutsidePanel::OutsidePanel(QWidget* window, QMenu* portMapsMenu, QMenu* rowMenu, QMenu* optionsMenu)
    : QObject(window), window_(window) {
    testAll_ = new QAction(tr("Test from Outside"), this);
    testAll_->setObjectName(QStringLiteral("actionTestOutside"));
    testAll_->setToolTip(tr("Have the probe server test every port map of this computer from the internet"));
    testRows_ = new QAction(tr("Test from Outside"), this);
    testRows_->setObjectName(QStringLiteral("actionTestOutsideRows"));
    testRows_->setToolTip(tr("Have the probe server test the selected port maps from the internet"));
    options_ = new QAction(tr("Outside View..."), this);
    options_->setObjectName(QStringLiteral("actionOutsideOptions"));
    options_->setToolTip(tr("The probe server and the STUN servers that show this network from outside"));
    portMapsMenu->addSeparator();
    portMapsMenu->addAction(testAll_);
    rowMenu->addSeparator();
    rowMenu->addAction(testRows_);
    optionsMenu->addAction(options_);
    connect(testAll_, &QAction::triggered, this, [this] { emit testWanted(false); });
    connect(testRows_, &QAction::triggered, this, [this] { emit testWanted(true); });
    connect(options_, &QAction::triggered, this, &OutsidePanel::onOptions);
    worker_ = new OutsideThread(this);
    connect(worker_, &QThread::finished, this, &OutsidePanel::onFinished);
}

OutsidePanel::~OutsidePanel() {
    // A test still under way goes on without the window and frees itself when it ends.
    if (worker_->isRunning()) {
        // Detached so that destroying the panel neither deletes a running thread nor calls
        // onFinished on a dead panel.
        worker_->disconnect(this);
        worker_->setParent(nullptr);
        // The thread may finish between the connect and the isFinished check below; the flag lets
        // only one of the two paths call deleteLater.
        auto claimed = std::make_shared<std::atomic_bool>(false);
        OutsideThread* w = worker_;
        connect(
            w, &QThread::finished, w,
            [w, claimed] {
                // exchange(true) returns false only for the first caller. The direct connection
                // runs this in the worker's thread as it finishes.
                if (!claimed->exchange(true))
                    w->deleteLater();
            },
            Qt::DirectConnection);
        // Covers a worker that finished before the connection was made, whose finished signal
        // would otherwise go unseen.
        if (w->isFinished() && !claimed->exchange(true))
            w->deleteLater();
    }
}

bool OutsidePanel::running() const {
    return worker_->isRunning();
}

// The test actions stay disabled while a test runs, even when the window enables the panel; test
// and onFinished call this again.
void OutsidePanel::setEnabled(bool on) {
    testAll_->setEnabled(on && !running());
    testRows_->setEnabled(on && !running());
}

// An empty path or a failed load puts the reason in status_ and emits tested so that the window
// shows it. Cancelling the dialog changes nothing; only an accepted dialog is saved.
void OutsidePanel::onOptions() {
    vel::OutsideSettings settings;
    std::string error;
    const std::string path = vel::OutsideSettings::defaultPath();
    if (path.empty() || !settings.load(path, error)) {
        status_ = tr("The outside view's options cannot be read: %1").arg(qt(error));
        emit tested();
        return;
    }
    Outsidedlg dialog(window_);
    QStringList stun;
    for (const std::string& s : settings.stunServers)
        stun << qt(s);
    dialog.setValues(qt(settings.probeServer), stun);
    if (dialog.exec() != QDialog::Accepted)
        return;
    settings.probeServer = dialog.probeServer().toStdString();
    settings.stunServers.clear();
    for (const QString& s : dialog.stunServers())
        settings.stunServers.push_back(s.toStdString());
    if (!settings.save(path, error)) {
        status_ = tr("The outside view's options cannot be saved: %1").arg(qt(error));
        emit tested();
    }
}

// Returns the status text at once; the outcome arrives later through onFinished. Only rows marked
// thisComputer become targets, protocol 0 as TCP and any other value as UDP.
QString OutsidePanel::test(const void* router, const std::vector<Row>& rows, const QString& routerExternal) {
    if (running())
        return tr("A test from outside is still running");
    vel::OutsideSettings settings;
    std::string error;
    const std::string path = vel::OutsideSettings::defaultPath();
    // Unlike onOptions, an empty path is not an error here: the settings stay as constructed and
    // are checked below.
    if (!path.empty() && !settings.load(path, error))
        return tr("The outside view's options cannot be read: %1").arg(qt(error));
    if (settings.probeServer.empty())
        return tr("Set a probe server in Options > Outside View first");
    OutsideThread::Job job;
    job.url = settings.probeServer;
    job.stunServers = settings.stunServers;
    if (!vel::probeSecret("", job.secret, error))
        return tr("The probe server's secret cannot be read: %1").arg(qt(error));
    for (const Row& r : rows)
        if (r.thisComputer)
            job.targets.push_back({r.protocol == 0 ? vel::ProbeProtocol::tcp : vel::ProbeProtocol::udp,
                                   r.externalPort, r.internalPort});
    if (job.targets.empty())
        return tr("None of these port maps leads to this computer: only its own can be tested from outside");
    // Kept so that decorate marks only the rows of the router that was tested, and onFinished
    // compares the external address that was shown then.
    testedRouter_ = router;
    routerExternal_ = routerExternal;
    url_ = qt(job.url);
    const int count = static_cast<int>(job.targets.size());
    // The job is moved into the worker; setEnabled then reweighs the test actions against
    // running().
    worker_->test(std::move(job));
    setEnabled(true);
    return tr("Testing %1 port maps from outside through %2...").arg(count).arg(url_);
}

// On success the earlier checks are replaced, keyed by protocol (0 TCP, 1 UDP) and external port,
// the same key decorate builds from a Row. On failure the old checks stay.
void OutsidePanel::onFinished() {
    const OutsideThread::Result& result = worker_->result();
    const vel::OutsideReport& report = result.report;
    QStringList lines;
    if (!report.ok) {
        lines << tr("The test from outside failed: %1").arg(qt(report.error));
    } else {
        checks_.clear();
        int reachable = 0;
        for (const vel::OutsideCheck& c : report.checks) {
            checks_[{c.target.protocol == vel::ProbeProtocol::tcp ? 0 : 1, c.target.externalPort}] = c;
            // The bool adds 1 for each reachable verdict.
            reachable += c.verdict == vel::OutsideVerdict::reachable;
        }
        lines << tr("Tested from outside through %1: %2 of %3 port maps reachable; the internet sees this "
                    "network "
                    "at %4")
                     .arg(url_)
                     .arg(reachable)
                     .arg(report.checks.size())
                     .arg(qt(report.address));
    }
    // The address the internet sees: the probe server's when the test succeeded, otherwise that of
    // the first STUN answer with a mapping.
    std::string seen = report.ok ? report.address : std::string();
    for (const vel::StunAnswer& a : result.stun)
        if (seen.empty() && a.mapping)
            seen = a.mapping->address.text();
    // Only whether otherNatText is empty matters here; its own text is not shown.
    if (!vel::otherNatText(routerExternal_.toStdString(), seen).empty())
        lines << tr("The internet sees this network at %1, but the router's external address is %2: another "
                    "NAT "
                    "(the provider's, or a second router) stands between them, and a port map on this router "
                    "alone "
                    "does not reach the internet")
                     .arg(qt(seen), routerExternal_);
    // Any other behaviour adds no line.
    if (result.behaviour == vel::MappingBehaviour::endpointIndependent)
        lines << tr(
            "The NAT keeps one external port whatever the destination: peer-to-peer games and calls can "
            "connect directly");
    else if (result.behaviour == vel::MappingBehaviour::endpointDependent)
        lines << tr(
            "The NAT gives another external port for each destination: peer-to-peer games and calls may "
            "need a relay");
    // tested tells the window to show status_; setEnabled lets the test actions back on now that
    // the worker is done.
    status_ = lines.join(QLatin1Char('\n'));
    setEnabled(true);
    emit tested();
}

// Nothing is marked unless the rows belong to the tested router and a successful test filled
// checks_. Rows without a check, or with a negative mapping index, stay unmarked.
void OutsidePanel::decorate(const void* router, const std::vector<Row>& rows, PortMapTable& table) const {
    if (router != testedRouter_ || checks_.empty())
        return;
    for (const Row& r : rows) {
        auto it = checks_.find({r.protocol, r.externalPort});
        if (it == checks_.end() || r.mapping < 0)
            continue;
        const vel::OutsideCheck& c = it->second;
        QString tip;
        // The critical mark is the default, kept for forwardedClosed and filtered.
        QStyle::StandardPixmap mark = QStyle::SP_MessageBoxCritical;
        const QString port = QString::number(c.target.internalPort);
        switch (c.verdict) {
        case vel::OutsideVerdict::reachable:
            mark = QStyle::SP_DialogApplyButton;
            tip = tr("Reachable from the internet (tested through %1)").arg(url_);
            break;
        case vel::OutsideVerdict::forwardedClosed:
            tip =
                tr("Forwarded, but nothing listening on port %1: start the program that serves it").arg(port);
            break;
        case vel::OutsideVerdict::filtered:
            tip = tr(
                "Filtered: nothing came through from the internet. Check the port map on the router and this "
                "computer's firewall; behind the provider's NAT no port map on this router can help");
            break;
        case vel::OutsideVerdict::unconfirmed:
            mark = QStyle::SP_MessageBoxQuestion;
            tip = tr("Datagram sent, but the program on port %1 took it: whether it arrived cannot be seen "
                     "here")
                      .arg(port);
            break;
        }
        // Added to the tip whatever the verdict.
        if (c.listenedHere)
            tip += QLatin1Char('\n') +
                   tr("Nothing listens on port %1: Velmora listened there itself for the test").arg(port);
        table.markOutside(r.mapping, mark, tip);
    }
}
