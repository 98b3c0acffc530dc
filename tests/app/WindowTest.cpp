// SPDX-License-Identifier: MIT
// The main window end to end against loopback gateways found through a fake SSDP responder.
// Every window searches for the full search budget, so each test builds as few as it can.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "ScannerThread.h"
#include "Velmora.h"
#include "VelmoraThread.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using PortMapInfo = vel::UPnPRouter::PortMapInfo;

// A search takes its whole budget; listings and descriptions take a little more.
constexpr int searchWaitMs = 30000;

FakeGateway::Mapping mapping(const std::string& description, int externalPort,
                             const std::string& protocol = "TCP", const std::string& remoteHost = "") {
    return {remoteHost, std::to_string(externalPort), protocol, "80", "10.0.0.2", "1", description, "0"};
}

// Gateways on loopback, each with one WANIPConnection service, announced by one responder.
struct Lan {
    FakeGateway& addGateway(const std::string& name, const std::string& externalIP,
                            const std::vector<FakeGateway::Mapping>& mappings) {
        // Each gateway sits behind its own unique_ptr, so the reference returned stays valid when
        // the vector grows.
        auto& gw = *gateways.emplace_back(std::make_unique<FakeGateway>());
        gw.setDescription(FakeGateway::description(
            {FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "", name));
        gw.setExternalIP(FakeGateway::ipPath, externalIP);
        for (const auto& m : mappings)
            gw.addMapping(FakeGateway::ipPath, m);
        // One responder answers the search for every gateway added.
        ssdp->addReply(FakeSsdpResponder::igdType, gw.location());
        return gw;
    }

    // Held by pointer so a test can destroy the responder to silence it, and later put a fresh one
    // in its place.
    std::unique_ptr<FakeSsdpResponder> ssdp = std::make_unique<FakeSsdpResponder>();
    std::vector<std::unique_ptr<FakeGateway>> gateways;
};

// Reads the window through its object names, as a user sees it.
struct WindowView {
    explicit WindowView(Velmora& w) : window(w) {}

    template <typename T> T* child(const char* name) const {
        T* found = window.findChild<T*>(name);
        // A missing object is reported by name; the null pointer is still returned.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLabel* status() const { return child<QLabel>("status"); }
    QComboBox* combo() const { return child<QComboBox>("comboBox"); }
    QTableWidget* table() const { return child<QTableWidget>("table"); }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // The workers are found by type, not by name.
    ScannerThread* scanner() const { return window.findChild<ScannerThread*>(); }
    VelmoraThread* mapper() const { return window.findChild<VelmoraThread*>(); }
    Addportmapdlg* addDialog() const { return window.findChild<Addportmapdlg*>(); }

    // comboBox, btnGetPortMaps, btnScan, btnAdd, btnDelete
    std::vector<bool> enabled() const {
        // The order matches the comment above; none, scanOnly and idle rely on it.
        return {combo()->isEnabled(), button("btnGetPortMaps")->isEnabled(), button("btnScan")->isEnabled(),
                button("btnAdd")->isEnabled(), button("btnDelete")->isEnabled()};
    }
    bool idle() const { return enabled() == std::vector<bool>(5, true); }
    bool busy() const {
        // Busy means the movie in labelMovie is running.
        auto* label = child<QLabel>("labelMovie");
        return label->movie() && label->movie()->state() == QMovie::Running;
    }

    // Column texts of the table, top to bottom.
    std::vector<std::string> column(int c) const {
        std::vector<std::string> texts;
        for (int r = 0; r < table()->rowCount(); ++r)
            texts.push_back(table()->item(r, c) ? table()->item(r, c)->text().toStdString() : "<none>");
        return texts;
    }

    bool waitIdle(int ms = searchWaitMs) const {
        // Polls until all five controls are enabled or ms runs out; the default is the whole
        // search budget.
        return guitest::waitUntil([this] { return idle(); }, ms);
    }

    void selectCells(std::initializer_list<std::pair<int, int>> cells) const {
        // Clearing first makes the selection exactly the given cells, selected one by one in the
        // order given; the delete test relies on that order.
        table()->clearSelection();
        for (auto [row, col] : cells)
            table()->setRangeSelected(QTableWidgetSelectionRange(row, col, row, col), true);
    }

    Velmora& window;
};

const std::vector<bool> none(5, false);
// Only btnScan is enabled, as after a search that found nothing.
const std::vector<bool> scanOnly{false, false, true, false, false};

TEST(Window, SearchWithoutRoutersAndTheTableOnItsOwn) {
    Velmora window;
    WindowView view(window);

    // The search is under way as soon as the window exists.
    EXPECT_EQ(view.status()->text(), "Scanning for UPnP routers...");
    EXPECT_EQ(view.enabled(), none);
    EXPECT_TRUE(view.busy());
    EXPECT_TRUE(view.scanner()->isRunning());

    // Asked for port maps before any router is known, the window says so and leaves the controls
    // as the search set them.
    window.onBtnGetPortMaps();
    EXPECT_EQ(view.status()->text(), "No router to get portmaps from");
    EXPECT_EQ(view.enabled(), none);
    EXPECT_TRUE(view.busy());

    ASSERT_TRUE(
        guitest::waitUntil([&] { return view.status()->text() == "No UPnP Routers found"; }, searchWaitMs));
    EXPECT_EQ(view.enabled(), scanOnly);
    EXPECT_FALSE(view.busy());
    EXPECT_EQ(view.combo()->count(), 0);
    EXPECT_EQ(view.scanner()->routerCount(), 0);

    window.enableControls();
    EXPECT_TRUE(view.idle());
    window.disableControls();
    EXPECT_EQ(view.enabled(), none);
    window.startBusy();
    EXPECT_TRUE(view.busy());
    window.stopBusy();
    EXPECT_FALSE(view.busy());

    // A listing fills read-only rows in list order.
    vel::Array<PortMapInfo> list;
    list.append(PortMapInfo("alpha", "", 9, "192.168.1.10", 22, 0, 0, true));
    list.append(PortMapInfo("bravo", "", 8080, "192.168.1.11", 80, 1, 0, true));
    // The description byte 0xE9 is read back as the UTF-8 pair 0xC3 0xA9 below, so a non-ASCII
    // byte in a description is shown converted.
    list.append(PortMapInfo("charlie \xe9", "", 100, "192.168.1.12", 443, 0, 0, true));
    window.onPortMapsExtracted(list);
    // No router is selected yet, so nothing follows "on ".
    EXPECT_EQ(view.status()->text(), "3 portmaps on ");
    EXPECT_TRUE(view.idle());
    EXPECT_EQ(view.column(0), (std::vector<std::string>{"alpha", "bravo", "charlie \xc3\xa9"}));
    // The sixth argument picks the protocol: 0 shows as TCP and 1 as UDP.
    EXPECT_EQ(view.column(1), (std::vector<std::string>{"TCP", "UDP", "TCP"}));
    EXPECT_EQ(view.column(2), (std::vector<std::string>{"9", "8080", "100"}));
    EXPECT_EQ(view.column(3), (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "192.168.1.12"}));
    EXPECT_EQ(view.column(4), (std::vector<std::string>{"22", "80", "443"}));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_FALSE(view.table()->item(r, c)->flags() & Qt::ItemIsEditable) << r << "," << c;

    // Pressing a header sorts that column as text.
    window.show();
    QHeaderView* header = view.table()->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(2) + 5, 5));
    // The column is sorted as text: "100" < "8080" < "9", where a numeric sort would give 9, 100,
    // 8080. The other columns move with their rows.
    EXPECT_EQ(view.column(2), (std::vector<std::string>{"100", "8080", "9"}));
    EXPECT_EQ(view.column(0), (std::vector<std::string>{"charlie \xc3\xa9", "bravo", "alpha"}));
    EXPECT_EQ(header->selectionMode(), QAbstractItemView::NoSelection);

    // At the default size a usual listing is readable without scrolling, and growing the window
    // widens every column.
    list.clear();
    list.append(PortMapInfo("Media server for TVs", "", 32400, "192.168.100.200", 32400, 0, 0, true));
    list.append(PortMapInfo("Remote desktop", "", 53389, "192.168.100.201", 3389, 0, 0, true));
    window.onPortMapsExtracted(list);
    // The default size, with a short wait so column widths follow the resize.
    window.resize(589, 487);
    QTest::qWait(50);
    QTableWidget* table = view.table();
    const QFontMetrics metrics(table->font());
    auto widths = [&] {
        std::vector<int> w;
        for (int c = 0; c < 5; ++c)
            w.push_back(table->columnWidth(c));
        return w;
    };
    const std::vector<int> narrow = widths();
    for (int c = 0; c < 5; ++c) {
        for (int r = 0; r < table->rowCount(); ++r)
            EXPECT_GE(narrow[c], metrics.horizontalAdvance(table->item(r, c)->text())) << r << "," << c;
        // Header texts wrap between words; each word fits.
        const QHeaderView* header = table->horizontalHeader();
        for (const QString& word : table->horizontalHeaderItem(c)->text().split(' '))
            EXPECT_GE(narrow[c], QFontMetrics(header->font()).horizontalAdvance(word)) << c;
    }
    // A maximum of 0 means the table cannot scroll sideways.
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
    // At the wider size every column must grow, not only the last.
    window.resize(900, 487);
    QTest::qWait(50);
    const std::vector<int> wide = widths();
    for (int c = 0; c < 5; ++c)
        EXPECT_GT(wide[c], narrow[c]) << c;
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
    window.resize(589, 487);

    // Help > About runs the about box modally.
    QString aboutTitle;
    // Queued before the trigger, this runs inside the about box's own event loop. It reads the
    // active modal widget's title and presses its OK button, so the trigger below returns.
    QTimer::singleShot(0, &window, [&aboutTitle] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        aboutTitle = modal->windowTitle();
        modal->findChild<QPushButton*>("btnOk")->click();
    });
    view.child<QAction>("actionAbout")->trigger();
    EXPECT_EQ(aboutTitle, "About Velmora");
}

TEST(Window, ListsTheFirstRouterByItselfAndSwitchesRouters) {
    Lan lan;
    FakeGateway& one =
        lan.addGateway("Gateway One", "11.22.33.44", {mapping("one-a", 1001), mapping("one-b", 1002)});
    FakeGateway& two =
        lan.addGateway("Gateway Two", "11.22.33.99",
                       {mapping("two-a", 9), mapping("two-b", 8080, "UDP"), mapping("two-c", 100)});
    Velmora window;
    WindowView view(window);
    ASSERT_TRUE(view.waitIdle());

    // One entry per router, in the order the search gave them.
    ASSERT_EQ(view.scanner()->routerCount(), 2);
    ASSERT_EQ(view.combo()->count(), 2);
    // The combo follows the order the search found the routers, which need not be the order they
    // were added, so each entry's address is looked up by name.
    std::map<std::string, std::string> addressOf{{"Gateway One", "11.22.33.44"},
                                                 {"Gateway Two", "11.22.33.99"}};
    std::vector<QString> entries;
    for (int i = 0; i < 2; ++i) {
        std::string name = view.scanner()->routers()[i]->friendlyName().c_str();
        entries.push_back(QString::fromStdString(addressOf[name] + " - " + name));
        EXPECT_EQ(view.combo()->itemText(i), entries[i]);
        // Each entry's data is its index into the scanner's router list.
        EXPECT_EQ(view.combo()->itemData(i).toInt(), i);
    }
    // Which gateway was found first decides which mapping names and counts to expect.
    const bool oneFirst = entries[0].endsWith("Gateway One");
    FakeGateway& first = oneFirst ? one : two;
    FakeGateway& second = oneFirst ? two : one;
    const std::vector<std::string> oneNames{"one-a", "one-b"}, twoNames{"two-a", "two-b", "two-c"};

    // The first router was listed without a click; the second was not asked.
    EXPECT_EQ(view.column(0), oneFirst ? oneNames : twoNames);
    EXPECT_EQ(view.status()->text(), QString::number(oneFirst ? 2 : 3) + " portmaps on " + entries[0]);
    // Only the first router was asked for its mappings; the second was never queried.
    EXPECT_GT(first.countAction("GetGenericPortMappingEntry"), 0);
    EXPECT_EQ(second.countAction("GetGenericPortMappingEntry"), 0);
    EXPECT_FALSE(view.busy());

    // Choosing another entry lists it at once: every control is disabled while the listing runs.
    view.combo()->setCurrentIndex(1);
    EXPECT_EQ(view.enabled(), none);
    EXPECT_EQ(view.status()->text(), "Extracting port map information...");
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.column(0), oneFirst ? twoNames : oneNames);
    EXPECT_EQ(view.status()->text(), QString::number(oneFirst ? 3 : 2) + " portmaps on " + entries[1]);

    // Sorting lasts until the next listing, which comes in list order.
    view.combo()->setCurrentIndex(view.combo()->findText("11.22.33.99 - Gateway Two"));
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(view.column(2), (std::vector<std::string>{"9", "8080", "100"}));
    // The sort is called directly; the column is again sorted as text.
    window.onHeaderSectionClicked(2);
    EXPECT_EQ(view.column(2), (std::vector<std::string>{"100", "8080", "9"}));
    // A new listing comes back in the gateway's order, not the sorted one.
    view.button("btnGetPortMaps")->click();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.column(2), (std::vector<std::string>{"9", "8080", "100"}));
}

TEST(Window, AddThroughTheDialogCreatesTheMappingAndRefreshes) {
    Lan lan;
    FakeGateway& gw = lan.addGateway("Home Router", "11.22.33.44", {mapping("existing", 2222)});
    Velmora window;
    WindowView view(window);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(view.table()->rowCount(), 1);

    Addportmapdlg* dialog = view.addDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isVisible());
    view.button("btnAdd")->click();
    ASSERT_TRUE(dialog->isVisible());
    auto* name = dialog->findChild<QLineEdit*>("linePortMap");
    auto* host = dialog->findChild<QLineEdit*>("lineInternalHost");
    auto* ext = dialog->findChild<QSpinBox*>("spinExternalPort");
    auto* in = dialog->findChild<QSpinBox*>("spinInternalPort");
    auto* protocol = dialog->findChild<QComboBox*>("comboProtocol");
    // The dialog opens with the name field focused.
    EXPECT_EQ(dialog->focusWidget(), name);

    {
        // An incomplete entry stays in the dialog.
        guitest::MessageBoxAnswerer boxes;
        QTest::keyClicks(name, "web server");
        // Return in the name field acts as OK; with no external port typed it complains, stays
        // open and sends nothing.
        QTest::keyClick(name, Qt::Key_Return);
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text, "No External Port specified");
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(gw.countAction("AddPortMapping"), 0);
    }

    QTest::keyClicks(ext, "8080");
    QTest::keyClicks(host, "10.0.0.9");
    QTest::keyClicks(in, "8081");
    // Index 1 is sent as UDP, as the expected arguments show.
    protocol->setCurrentIndex(1);
    dialog->findChild<QPushButton*>("okButton")->click();
    // OK hides the dialog at once and the add runs on a worker: all controls are disabled and
    // busy.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(view.status()->text(), "Creating port map...");
    EXPECT_EQ(view.enabled(), none);
    EXPECT_TRUE(view.busy());

    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(gw.countAction("AddPortMapping"), 1);
    // Arguments are compared in the order sent: an empty remote host, enabled "1" and lease "0"
    // for a mapping without a time limit.
    for (const FakeGateway::Request& r : gw.requests()) {
        if (r.action != "AddPortMapping")
            continue;
        const std::vector<std::pair<std::string, std::string>> expected{
            {"NewRemoteHost", ""},
            {"NewExternalPort", "8080"},
            {"NewProtocol", "UDP"},
            {"NewInternalPort", "8081"},
            {"NewInternalClient", "10.0.0.9"},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", "web server"},
            {"NewLeaseDuration", "0"}};
        EXPECT_EQ(r.args, expected);
    }
    // Refreshed: the new mapping is listed.
    EXPECT_EQ(view.column(0), (std::vector<std::string>{"existing", "web server"}));
    EXPECT_EQ(view.status()->text(), "2 portmaps on 11.22.33.44 - Home Router");

    // Reopening starts empty with the last protocol; Cancel hides without adding.
    view.button("btnAdd")->click();
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_TRUE(name->text().isEmpty());
    EXPECT_TRUE(ext->text().isEmpty());
    EXPECT_EQ(protocol->currentIndex(), 1);
    // Cancel hides the dialog and sends nothing, so the add count stays at one.
    dialog->findChild<QPushButton*>("cancelButton")->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(view.idle());
    EXPECT_EQ(gw.countAction("AddPortMapping"), 1);
}

TEST(Window, DeleteSelectedRows) {
    Lan lan;
    FakeGateway& gw = lan.addGateway("Home Router", "11.22.33.44",
                                     {mapping("limited", 3000, "TCP", "198.51.100.4"), mapping("web", 8080),
                                      mapping("dns", 53, "UDP"), mapping("ssh", 2222)});
    Velmora window;
    WindowView view(window);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(view.table()->rowCount(), 4);

    // Counts listings, to check that deleting several mappings refreshes only once.
    QSignalSpy listings(view.mapper(), &VelmoraThread::portMapsExtracted);
    std::vector<QString> texts;
    // Queued after the window's own slot for the same report, so it sees the text just set.
    QObject::connect(view.mapper(), &VelmoraThread::portMapDeleted, &window,
                     [&] { texts.push_back(view.status()->text()); });

    // Several cells of one row: one mapping, deleted once, with its remote host.
    view.selectCells({{0, 0}, {0, 3}, {0, 4}});
    view.button("btnDelete")->click();
    EXPECT_EQ(view.enabled(), none);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(gw.countAction("DeletePortMapping"), 1);
    for (const FakeGateway::Request& r : gw.requests()) {
        if (r.action == "DeletePortMapping") {
            EXPECT_EQ(r.args,
                      (std::vector<std::pair<std::string, std::string>>{{"NewRemoteHost", "198.51.100.4"},
                                                                        {"NewExternalPort", "3000"},
                                                                        {"NewProtocol", "TCP"}}));
        }
    }
    EXPECT_EQ(texts, std::vector<QString>{
                         "Deleting port map: limited - 10.0.0.2 - TCP - Int.Port: 80 Ext.Port: 3000"});
    EXPECT_EQ(listings.count(), 1);
    EXPECT_EQ(view.column(0), (std::vector<std::string>{"web", "dns", "ssh"}));

    // Three rows: a report each, in selection order, then one refresh.
    texts.clear();
    listings.clear();
    gw.clearRequests();
    // The rows are now web, dns, ssh. Rows 2, 0, 1 give ssh, web, dns in that order, and the
    // second cell of row 0 adds no second delete.
    view.selectCells({{2, 1}, {0, 0}, {1, 2}, {0, 4}});
    view.button("btnDelete")->click();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(texts,
              (std::vector<QString>{"Deleting port map: ssh - 10.0.0.2 - TCP - Int.Port: 80 Ext.Port: 2222",
                                    "Deleting port map: web - 10.0.0.2 - TCP - Int.Port: 80 Ext.Port: 8080",
                                    "Deleting port map: dns - 10.0.0.2 - UDP - Int.Port: 80 Ext.Port: 53"}));
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 3);
    // A short extra wait would catch a late second refresh; there must still be only one.
    QTest::qWait(200);
    EXPECT_EQ(listings.count(), 1);
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_EQ(view.status()->text(), "0 portmaps on 11.22.33.44 - Home Router");
    EXPECT_TRUE(gw.mappings(FakeGateway::ipPath).empty());

    // Nothing selected: nothing happens.
    view.button("btnDelete")->click();
    EXPECT_TRUE(view.idle());
}

TEST(Window, SearchFindingNothingKeepsTheOldRowsUntilFoundAgain) {
    Lan lan;
    lan.addGateway("Home Router", "11.22.33.44", {mapping("web", 8080), mapping("ssh", 2222)});
    Velmora window;
    WindowView view(window);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(view.combo()->count(), 1);

    // With the responder gone, the next search gets no reply.
    lan.ssdp.reset();
    view.button("btnScan")->click();
    EXPECT_EQ(view.status()->text(), "Scanning for UPnP routers...");
    EXPECT_EQ(view.enabled(), none);
    // The old entries stay until the search ends.
    EXPECT_EQ(view.combo()->count(), 1);
    ASSERT_TRUE(
        guitest::waitUntil([&] { return view.status()->text() == "No UPnP Routers found"; }, searchWaitMs));
    // The search's end clears the combo but keeps the table's rows.
    EXPECT_EQ(view.combo()->count(), 0);
    EXPECT_EQ(view.column(0), (std::vector<std::string>{"web", "ssh"}));
    EXPECT_EQ(view.enabled(), scanOnly);
    EXPECT_FALSE(view.busy());

    // Found again: the routers of the first search give way to the new ones.
    lan.ssdp = std::make_unique<FakeSsdpResponder>();
    lan.ssdp->addReply(FakeSsdpResponder::igdType, lan.gateways[0]->location());
    view.button("btnScan")->click();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.combo()->count(), 1);
    EXPECT_EQ(view.status()->text(), "2 portmaps on 11.22.33.44 - Home Router");
    // The router list holds only what the new search found.
    EXPECT_EQ(view.scanner()->routers()[0]->friendlyName(), "Home Router");
}

TEST(Window, ClosingWaitsForARunningWorker) {
    Lan lan;
    FakeGateway& gw = lan.addGateway("Slow Router", "11.22.33.44", {mapping("a", 1), mapping("b", 2)});
    // The gateway answers slowly, so the worker is still busy when each window below is destroyed.
    gw.setDelay(500);
    {
        // Destroyed at the closing brace while its search is still running.
        Velmora window;
        EXPECT_TRUE(WindowView(window).scanner()->isRunning());
    }
    {
        // The first listing starts as the entry appears, and answers slowly.
        Velmora window;
        WindowView view(window);
        // The first listing starts when the entry appears and is still running when the window is
        // destroyed.
        ASSERT_TRUE(guitest::waitUntil([&] { return view.combo()->count() == 1; }, searchWaitMs));
        EXPECT_TRUE(view.mapper()->isRunning());
    }
    {
        // Closed while delete reports, each carrying a record for the window, are in flight.
        gw.setDelay(0);
        Velmora window;
        WindowView view(window);
        ASSERT_TRUE(view.waitIdle());
        gw.setDelay(500);
        view.selectCells({{0, 0}, {1, 0}});
        view.button("btnDelete")->click();
        // The window is destroyed as soon as the first delete is reported, while the worker is
        // still running.
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return view.status()->text().startsWith("Deleting port map: "); }, 5000));
        EXPECT_TRUE(view.mapper()->isRunning());
    }
}

// Opens the add dialog, fills it as a user would and presses OK.
void addThroughDialog(const WindowView& view, const char* name, int external, const char* host,
                      int internal) {
    view.button("btnAdd")->click();
    Addportmapdlg* dialog = view.addDialog();
    // An ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(dialog->isVisible());
    QTest::keyClicks(dialog->findChild<QLineEdit*>("linePortMap"), name);
    QTest::keyClicks(dialog->findChild<QSpinBox*>("spinExternalPort"), QString::number(external));
    QTest::keyClicks(dialog->findChild<QLineEdit*>("lineInternalHost"), host);
    QTest::keyClicks(dialog->findChild<QSpinBox*>("spinInternalPort"), QString::number(internal));
    dialog->findChild<QPushButton*>("okButton")->click();
}

TEST(Window, StatusLineSaysHowEachActionEnded) {
    Lan lan;
    FakeGateway& gw = lan.addGateway("Home Router", "11.22.33.44", {mapping("web", 8080)});
    gw.addMapping(FakeGateway::ipPath,
                  {"198.51.100.4", "2222", "TCP", "22", "10.0.0.3", "0", "ssh", "90060"});
    Velmora window;
    WindowView view(window);
    // Shown so clicks land and item rectangles are real.
    window.show();
    ASSERT_TRUE(view.waitIdle());
    const QString listed = "2 portmaps on 11.22.33.44 - Home Router";
    ASSERT_EQ(view.status()->text(), listed);

    // Each row's tool tip tells what the columns do not.
    QTableWidget* table = view.table();
    EXPECT_TRUE(table->item(0, 0)->icon().isNull());
    // Only the row whose tool tip carries hints has an icon.
    EXPECT_FALSE(table->item(1, 0)->icon().isNull());
    for (int c = 0; c < 5; ++c) {
        // The tool tip is the same on every column of a row.
        EXPECT_EQ(table->item(0, c)->toolTip(), "Remote host: any\nLease: unlimited\nEnabled: yes");
        // The disabled row with one remote host carries the checks' hints below.
        EXPECT_EQ(table->item(1, c)->toolTip(),
                  "Remote host: 198.51.100.4\nLease: 1 d 1 h 1 min\nEnabled: no\n\n"
                  "The mapping is disabled: the router does not forward this port until it is enabled.\n"
                  "Only traffic from 198.51.100.4 is forwarded: every other sender is turned away.");
    }

    // The gateway's refusal of an add outlives the refresh that follows it.
    const struct {
        int code;
        const char* line;
    } refusals[] = {
        {718, "Port map not created: 718 ConflictInMappingEntry: the external port is already mapped to "
              "another computer"},
        {606, "Port map not created: 606 ActionNotAuthorized: the gateway does not allow this action (for "
              "example an internal host outside the range it serves)"},
    };
    for (const auto& refusal : refusals) {
        // Each refusal is armed before its own add, so each add meets the error code of its case.
        gw.failAction(FakeGateway::ipPath, "AddPortMapping", 1, refusal.code);
        addThroughDialog(view, "web too", 8080, "10.0.0.9", 80);
        ASSERT_TRUE(view.waitIdle());
        EXPECT_EQ(view.status()->text(), QString(refusal.line) + "\n" + listed);
    }
    // The dialog suggests this computer's address towards the router, and only suggests it.
    auto* host = view.addDialog()->findChild<QLineEdit*>("lineInternalHost");
    EXPECT_EQ(host->placeholderText(), "this computer: 127.0.0.1");
    // A success says nothing more than the listing.
    addThroughDialog(view, "dns", 53, "10.0.0.9", 53);
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.status()->text(), "3 portmaps on 11.22.33.44 - Home Router");

    // A header click sorts and selects nothing, so a delete right after it sends nothing.
    QHeaderView* header = table->horizontalHeader();
    // Sorting column 0 as text gives dns, ssh, web and selects nothing.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, 5));
    EXPECT_EQ(view.column(0), (std::vector<std::string>{"dns", "ssh", "web"}));
    EXPECT_TRUE(table->selectedItems().isEmpty());
    view.button("btnDelete")->click();
    // The short wait gives a wrongly started delete time to reach the gateway.
    QTest::qWait(100);
    EXPECT_TRUE(view.idle());
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 0);

    // A cell click selects its whole row; a delete the gateway refuses names that record.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualItemRect(table->item(1, 2)).center());
    const QList<QTableWidgetItem*> selected = table->selectedItems();
    EXPECT_EQ(selected.size(), 5);
    for (const QTableWidgetItem* item : selected)
        EXPECT_EQ(item->row(), 1);
    gw.failAction(FakeGateway::ipPath, "DeletePortMapping", 1, 606);
    view.button("btnDelete")->click();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 1);
    // The refused delete names the mapping by description, protocol, port and host, then the
    // listing follows on the next line.
    EXPECT_EQ(
        view.status()->text(),
        "Port map not deleted: ssh - TCP 2222 - 10.0.0.3: 606 ActionNotAuthorized: the gateway does not "
        "allow this action (for example an internal host outside the range it serves)\n"
        "3 portmaps on 11.22.33.44 - Home Router");

    // A router that does not answer is not an empty router: its rows stay.
    lan.gateways[0].reset();
    view.button("btnGetPortMaps")->click();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.status()->text(),
              "The router 11.22.33.44 - Home Router did not answer: connection refused");
    EXPECT_EQ(table->rowCount(), 3);
}

// Takes the multicast route away for its lifetime. Only inside a namespace of its own, where
// nothing but loopback exists (tools/netns-run), never on the machine's own network.
class NoMulticastRoute {
public:
    NoMulticastRoute() {
        // /proc/self/net shows this process's namespace (sysfs would show the mounter's).
        std::ifstream devices("/proc/self/net/dev");
        std::string line;
        // The first two lines of the file are headers; any later interface other than lo makes the
        // constructor return without removing anything.
        for (int n = 0; std::getline(devices, line); ++n) {
            std::string name = line.substr(0, line.find(':'));
            // The interface name is the text before ':' with its leading spaces removed.
            name.erase(0, name.find_first_not_of(' '));
            if (n >= 2 && name != "lo")
                return;
        }
        // removed_ is set only if the ip command exits with 0; its error output is discarded.
        removed_ = std::system("ip route del 224.0.0.0/4 dev lo 2>/dev/null") == 0;
    }
    ~NoMulticastRoute() {
        // The route is put back only if this object removed it; a failure to restore it is
        // reported.
        if (removed_ && std::system("ip route add 224.0.0.0/4 dev lo") != 0)
            ADD_FAILURE() << "the multicast route could not be restored";
    }
    bool removed() const { return removed_; }

private:
    bool removed_ = false;
};

TEST(Window, SearchThatCannotBeSentSaysWhy) {
    NoMulticastRoute noRoute;
    // Without the removed route, a search could be sent and the test would show nothing.
    if (!noRoute.removed())
        GTEST_SKIP() << "needs a private network namespace (tools/netns-run)";
    Velmora window;
    WindowView view(window);
    // Only the scan button enabled means the search has ended.
    ASSERT_TRUE(guitest::waitUntil([&] { return view.enabled() == scanOnly; }, searchWaitMs));
    EXPECT_TRUE(view.status()->text().startsWith("The search could not be sent: "))
        << view.status()->text().toStdString();
    EXPECT_FALSE(view.busy());
}

} // namespace
