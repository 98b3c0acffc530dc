// SPDX-License-Identifier: MIT
// The keys a desktop window answers: F5 and Ctrl+R list again, Delete on the table deletes the
// selected rows, Ctrl+C and the row menu's "Copy" put the selected rows on the clipboard.

#include "GuiTest.h"
#include "Velmora.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <string>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

constexpr int searchWaitMs = 30000;

TEST(DesktopHabits, KeysAndTheRowMenuDoWhatTheButtonsDo) {
    FakeGateway gw;
    gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)},
                                               "", "Home Router"));
    gw.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
    gw.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    gw.addMapping(FakeGateway::ipPath, {"", "2222", "TCP", "22", "10.0.0.3", "1", "ssh", "0"});
    gw.addMapping(FakeGateway::ipPath, {"", "5353", "UDP", "53", "10.0.0.4", "1", "dns", "0"});
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());

    Velmora window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* table = window.findChild<QTableWidget*>("table");
    auto* status = window.findChild<QLabel*>("status");
    auto idle = [&] { return window.findChild<QPushButton*>("btnDelete")->isEnabled(); };
    ASSERT_TRUE(guitest::waitUntil(idle, searchWaitMs));
    ASSERT_EQ(table->rowCount(), 3);

    // F5 and Ctrl+R list again, wherever the focus is.
    for (const QKeyCombination key : {QKeyCombination(Qt::Key_F5), QKeyCombination(Qt::CTRL | Qt::Key_R)}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        const int asked = gw.countAction("GetGenericPortMappingEntry");
        window.findChild<QComboBox*>("comboBox")->setFocus();
        QTest::keyClick(&window, key.key(), key.keyboardModifiers());
        EXPECT_EQ(status->text(), "Extracting port map information...");
        ASSERT_TRUE(guitest::waitUntil(idle, searchWaitMs));
        EXPECT_GT(gw.countAction("GetGenericPortMappingEntry"), asked);
    }

    // Ctrl+C copies the selected rows top to bottom, the columns as shown: here sorted by name,
    // with the internal port moved first.
    window.onHeaderSectionClicked(0);
    table->horizontalHeader()->moveSection(4, 0);
    table->clearSelection();
    table->selectRow(2);
    table->setRangeSelected(QTableWidgetSelectionRange(0, 1, 0, 1), true);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "53\tdns\tUDP\t5353\t10.0.0.4\n"
              "80\tweb\tTCP\t8080\t10.0.0.2\n");
    table->horizontalHeader()->moveSection(0, 4);

    // The row menu copies too.
    QGuiApplication::clipboard()->clear();
    table->clearSelection();
    table->selectRow(1);
    auto* menu = window.findChild<QMenu*>("rowMenu");
    QAction* copy = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Copy")
            copy = a;
    ASSERT_NE(copy, nullptr);
    copy->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "ssh\tTCP\t2222\t10.0.0.3\t22\n");

    // Delete on the table deletes the selected rows, as the Delete button does.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Delete);
    ASSERT_TRUE(guitest::waitUntil([&] { return idle() && table->rowCount() == 2; }, searchWaitMs));
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 1);
    EXPECT_EQ(gw.requests().back().action, "GetGenericPortMappingEntry");
    for (const FakeGateway::Mapping& m : gw.mappings(FakeGateway::ipPath))
        EXPECT_NE(m.description, "ssh");
    // With nothing selected it does nothing.
    table->clearSelection();
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_TRUE(idle());
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 1);
}

} // namespace
