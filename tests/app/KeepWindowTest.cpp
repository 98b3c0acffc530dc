// SPDX-License-Identifier: MIT
// Saved port maps in the window: the add dialog's check box, the marks on saved rows, the row
// menu, the count of missing ones in the status line, re-adding them, and the keeper's state.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "Velmora.h"
#include "keep/AddedRecord.h"
#include "keep/KeeperEvent.h"
#include "keep/SavedMappings.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vel::SavedMapping;
using vel::SavedMappings;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

constexpr int searchWaitMs = 30000;
// What the window calls this computer towards a gateway on loopback.
constexpr const char* thisComputer = "127.0.0.1";

enum Column { ColName, ColProtocol, ColExternalPort };

// One gateway on loopback, announced by a responder, and a saved set that starts empty.
struct KeepWindow : ::testing::Test {
    KeepWindow() {
        gw.setDescription(FakeGateway::description(
            {FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "", "Home Router"));
        gw.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
        ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
        removeFiles();
    }
    ~KeepWindow() override { removeFiles(); }
    void removeFiles() const {
        for (const std::string& path : {saved.path(), vel::AddedRecord::pathFor(saved.path())})
            std::remove(path.c_str());
    }

    // A saved entry of the gateway; an empty host means this computer.
    SavedMapping entry(int externalPort, const std::string& host, const std::string& description) const {
        SavedMapping e;
        e.router = {FakeGateway::udn, "Home Router", gw.location()};
        e.mapping.externalPort = externalPort;
        e.mapping.internalPort = externalPort;
        e.mapping.internalClient = host;
        e.mapping.description = description;
        return e;
    }
    void save(const SavedMapping& e) { ASSERT_FALSE(saved.put(e)) << saved.path(); }
    std::vector<SavedMapping> entries() const { return saved.load().entries; }
    // What the record beside the saved set says this program added: "PORT HOST" each.
    std::vector<std::string> recorded() const {
        std::vector<vel::AddedMapping> added;
        std::string error;
        EXPECT_TRUE(vel::AddedRecord(vel::AddedRecord::pathFor(saved.path())).load(added, error)) << error;
        std::vector<std::string> out;
        for (const vel::AddedMapping& a : added)
            out.push_back(std::to_string(a.externalPort) + " " + a.internalClient);
        return out;
    }

    FakeGateway gw;
    FakeSsdpResponder ssdp;
    SavedMappings saved; // where the window looks: the suite points XDG_CONFIG_HOME at a folder of its own
};

struct View {
    explicit View(Velmora& w) : window(w) {}
    template <typename T> T* child(const char* name) const {
        T* found = window.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString status() const { return child<QLabel>("status")->text(); }
    QTableWidget* table() const { return child<QTableWidget>("table"); }
    QAction* action(const char* name) const { return child<QAction>(name); }
    bool waitIdle() const {
        return guitest::waitUntil(
            [this] {
                return child<QPushButton>("btnAdd")->isEnabled() && child<QComboBox>("comboBox")->isEnabled();
            },
            searchWaitMs);
    }
    int row(int externalPort) const {
        for (int r = 0; r < table()->rowCount(); ++r)
            if (table()->item(r, ColExternalPort)->text() == QString::number(externalPort))
                return r;
        return -1;
    }
    bool marked(int externalPort) const {
        const int r = row(externalPort);
        EXPECT_GE(r, 0) << externalPort;
        return r >= 0 && !table()->item(r, ColExternalPort)->icon().isNull() &&
               table()->item(r, ColName)->toolTip().contains("Saved: added again when the router loses it");
    }
    void select(int externalPort) const {
        table()->clearSelection();
        table()->selectRow(row(externalPort));
    }
    void add(const char* name, int port, const char* host, bool keep) const {
        child<QPushButton>("btnAdd")->click();
        auto* dialog = window.findChild<Addportmapdlg*>();
        QTest::keyClicks(dialog->findChild<QLineEdit*>("linePortMap"), name);
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinExternalPort"), QString::number(port));
        QTest::keyClicks(dialog->findChild<QLineEdit*>("lineInternalHost"), host);
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinInternalPort"), QString::number(port));
        dialog->findChild<QCheckBox*>("checkKeep")->setChecked(keep);
        dialog->findChild<QPushButton*>("okButton")->click();
    }
    Velmora& window;
};

} // namespace

TEST_F(KeepWindow, TheCheckBoxSavesWhatItAddsAndSavedRowsAreMarked) {
    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.child<QLabel>("keeperStatus")->text(), "Keeper not running");

    view.add("kept here", 8080, thisComputer, true);
    ASSERT_TRUE(view.waitIdle());
    view.add("kept there", 8081, "10.0.0.7", true);
    ASSERT_TRUE(view.waitIdle());
    view.add("not kept", 8082, thisComputer, false);
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.status(), "3 portmaps on 11.22.33.44 - Home Router");

    // This computer's own address is saved as "this computer", to follow it to its next address.
    const std::vector<SavedMapping> kept = entries();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].router.udn, FakeGateway::udn);
    EXPECT_EQ(kept[0].router.location, gw.location());
    EXPECT_TRUE(kept[0].thisComputer());
    EXPECT_EQ(kept[0].mapping.externalPort, 8080);
    EXPECT_EQ(kept[0].mapping.description, "kept here");
    EXPECT_EQ(kept[1].mapping.internalClient, "10.0.0.7");
    EXPECT_TRUE(view.marked(8080));
    EXPECT_TRUE(view.marked(8081));
    EXPECT_FALSE(view.marked(8082));
    // A keeper learns that this program made them, for the host each went to.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"8080 127.0.0.1", "8081 10.0.0.7"}));

    // Another program's edit and a keeper that starts are seen without a new listing.
    ASSERT_FALSE(saved.remove(kept[1]));
    vel::KeeperLock keeper;
    std::string error;
    ASSERT_TRUE(keeper.acquire(saved.path(), error)) << error;
    window.onWatchSaved();
    EXPECT_FALSE(view.marked(8081));
    EXPECT_TRUE(view.marked(8080));
    EXPECT_EQ(view.child<QLabel>("keeperStatus")->text(), "Keeper running");

    // And what the keeper did last, as it wrote it down.
    const std::int64_t now = std::time(nullptr);
    vel::KeeperEventRecord(
        vel::KeeperEventRecord::pathFor(saved.path()), [](const vel::LogLine&) {}, [now] { return now; })
        .note("restored 2 mappings after the router restarted");
    window.onWatchSaved();
    EXPECT_EQ(view.child<QLabel>("keeperStatus")->text().toStdString(),
              "Keeper running: " + vel::describe({"restored 2 mappings after the router restarted", now}, now));
}

TEST_F(KeepWindow, TheStatusLineCountsMissingOnesAndReAddRestoresThem) {
    gw.addMapping(FakeGateway::ipPath, {"", "2222", "TCP", "2222", "10.0.0.2", "1", "someone's", "0"});
    gw.addMapping(FakeGateway::ipPath, {"", "7000", "TCP", "7000", thisComputer, "1", "present", "0"});
    save(entry(7000, "", "present"));
    save(entry(7001, "", "gone, this computer"));
    save(entry(7002, "10.0.0.7", "gone, fixed host"));
    save(entry(2222, "", "taken"));
    SavedMapping off = entry(7003, "", "not to keep");
    off.mapping.enabled = false;
    save(off);

    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(view.status(),
              "2 portmaps on 11.22.33.44 - Home Router\n"
              "Saved port maps missing on this router: 2. Port Maps > \"Re-add Missing Saved Port "
              "Maps\" adds them again\n"
              "Saved port maps of this router held by another host: 1");
    EXPECT_TRUE(view.marked(7000));
    EXPECT_FALSE(view.marked(2222)) << "another host's mapping is not ours";
    EXPECT_TRUE(view.action("actionRestore")->isEnabled());

    view.action("actionRestore")->trigger();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_EQ(gw.countAction("AddPortMapping"), 2) << "only the missing ones; the held port is not touched";
    EXPECT_EQ(view.status(), "Saved port maps added again: 2\n"
                             "4 portmaps on 11.22.33.44 - Home Router\n"
                             "Saved port maps of this router held by another host: 1");
    EXPECT_TRUE(view.marked(7001));
    EXPECT_TRUE(view.marked(7002));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"7001 127.0.0.1", "7002 10.0.0.7"}));
    EXPECT_EQ(view.table()->item(view.row(7001), 3)->text(), thisComputer);
    EXPECT_EQ(view.table()->item(view.row(2222), 3)->text(), "10.0.0.2");
    EXPECT_FALSE(view.action("actionRestore")->isEnabled());

    // A re-add the gateway refuses is named, never shown as done.
    for (const char* port : {"7000", "7001", "7002"})
        gw.removeMapping(FakeGateway::ipPath, port);
    gw.failAction(FakeGateway::ipPath, "AddPortMapping");
    window.onBtnGetPortMaps();
    ASSERT_TRUE(view.waitIdle());
    view.action("actionRestore")->trigger();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_TRUE(
        view.status().startsWith("Saved port map not added again: present - TCP 7000 - 127.0.0.1: 501"))
        << view.status().toStdString();
    EXPECT_TRUE(view.status().contains("Saved port maps missing on this router: 3"))
        << view.status().toStdString();

    // A saved set that no longer reads is said, and nothing is written over it.
    const std::string broken = "{ \"version\": 1,\n  \"mappings\": [ x ] }";
    std::ofstream(saved.path()) << broken;
    window.onWatchSaved();
    EXPECT_TRUE(view.status().contains(
        "The saved port maps cannot be read: " + QString::fromStdString(saved.path()) + ":2:"))
        << view.status().toStdString();
    EXPECT_FALSE(view.action("actionRestore")->isEnabled());
    EXPECT_FALSE(view.action("actionKeep")->isEnabled());
    // Nor is a port map to keep added when it could not be saved: the dialog stays open.
    const int adds = gw.countAction("AddPortMapping");
    {
        guitest::MessageBoxAnswerer boxes;
        view.add("to keep", 7100, thisComputer, true);
        ASSERT_TRUE(guitest::waitUntil([&] { return !boxes.seen().empty(); }, 2000));
        EXPECT_TRUE(boxes.seen()[0].text.startsWith("The port map cannot be kept, so it was not created: " +
                                                    QString::fromStdString(saved.path()) + ":2:"))
            << boxes.seen()[0].text.toStdString();
    }
    EXPECT_TRUE(window.findChild<Addportmapdlg*>()->isVisible());
    window.findChild<Addportmapdlg*>()->findChild<QPushButton*>("cancelButton")->click();
    EXPECT_EQ(gw.countAction("AddPortMapping"), adds);
    std::ifstream left(saved.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), broken) << "never written over";
}

TEST_F(KeepWindow, TheRowMenuKeepsAndStopsKeeping) {
    gw.addMapping(FakeGateway::ipPath, {"", "2222", "TCP", "22", "10.0.0.2", "1", "ssh", "3600"});
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "UDP", "80", thisComputer, "1", "game", "0"});
    gw.addMapping(FakeGateway::ipPath, {"", "9090", "TCP", "90", thisComputer, "0", "off", "0"});
    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitIdle());

    // A right click on a row selects it and offers to keep it.
    QTableWidget* table = view.table();
    const QRect cell = table->visualItemRect(table->item(view.row(8080), ColName));
    emit table->customContextMenuRequested(cell.center());
    auto* menu = view.child<QMenu>("rowMenu");
    ASSERT_TRUE(guitest::waitUntil([&] { return menu->isVisible(); }, 2000));
    EXPECT_TRUE(view.action("actionKeep")->isEnabled());
    EXPECT_FALSE(view.action("actionStopKeeping")->isEnabled());
    view.action("actionKeep")->trigger();
    menu->hide();
    view.select(2222);
    view.action("actionKeep")->trigger();

    const std::vector<SavedMapping> kept = entries();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept[0].thisComputer());
    EXPECT_EQ(kept[0].mapping.protocol, vel::PortMapping::udp);
    EXPECT_EQ(kept[0].mapping.internalPort, 80);
    EXPECT_EQ(kept[1].mapping.internalClient, "10.0.0.2");
    EXPECT_EQ(kept[1].mapping.description, "ssh");
    EXPECT_TRUE(view.marked(2222));
    EXPECT_TRUE(view.marked(8080));
    EXPECT_TRUE(view.status().startsWith("Port maps now kept: 1.")) << view.status().toStdString();

    // A disabled one is saved as it is, and the user learns that nothing adds it again.
    view.select(9090);
    view.action("actionKeep")->trigger();
    EXPECT_TRUE(view.status().startsWith(
        "Port maps now kept: 0. Disabled ones saved, but not added again while disabled: 1"))
        << view.status().toStdString();
    const int off = view.row(9090);
    EXPECT_TRUE(view.table()->item(off, 0)->toolTip().contains("Saved disabled: not added again"));
    ASSERT_FALSE(saved.remove(entries().back()));

    view.select(2222);
    EXPECT_TRUE(view.action("actionStopKeeping")->isEnabled());
    view.action("actionStopKeeping")->trigger();
    EXPECT_FALSE(view.marked(2222));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(gw.mappings(FakeGateway::ipPath).size(), 3u) << "it stays on the router";

    // Deleted on the router, it is missing; stopping to keep the missing ones empties the set.
    view.select(8080);
    view.child<QPushButton>("btnDelete")->click();
    ASSERT_TRUE(view.waitIdle());
    EXPECT_TRUE(view.status().contains("Saved port maps missing on this router: 1"))
        << view.status().toStdString();
    view.action("actionForgetMissing")->trigger();
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(view.status(), "Missing port maps no longer kept: 1\n2 portmaps on 11.22.33.44 - Home Router");
}

namespace {

TEST_F(KeepWindow, KeepingAndStoppingSeveralRowsIsOneWriteAllOrNothing) {
    gw.addMapping(FakeGateway::ipPath, {"", "1001", "TCP", "22", "10.0.0.2", "1", "first", "0"});
    // A gateway that lists a mapping of every external port: no saved entry can name it.
    gw.addMapping(FakeGateway::ipPath, {"", "0", "TCP", "23", "10.0.0.2", "1", "wildcard", "0"});
    gw.addMapping(FakeGateway::ipPath, {"", "1003", "TCP", "24", "10.0.0.2", "1", "third", "0"});
    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(view.table()->rowCount(), 3);

    // The row that cannot be saved sits between two that can: none is saved.
    view.table()->selectAll();
    view.action("actionKeep")->trigger();
    EXPECT_TRUE(view.status().startsWith("Port maps not saved: ")) << view.status().toStdString();
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(view.marked(1001));

    // Without it, both are saved, and both go again at once.
    view.table()->clearSelection();
    view.table()->selectRow(view.row(1001));
    view.table()->selectRow(view.row(1003));
    view.table()->setRangeSelected(QTableWidgetSelectionRange(view.row(1001), 0, view.row(1001), 4), true);
    view.action("actionKeep")->trigger();
    ASSERT_EQ(entries().size(), 2u) << view.status().toStdString();
    EXPECT_TRUE(view.status().startsWith("Port maps now kept: 2.")) << view.status().toStdString();
    view.table()->selectAll();
    view.action("actionStopKeeping")->trigger();
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(view.status().startsWith("Port maps no longer kept: 2.")) << view.status().toStdString();
}

} // namespace
