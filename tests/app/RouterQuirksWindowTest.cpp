// SPDX-License-Identifier: MIT
// What a user sees of the routers of the field in the window (sources of each behaviour in
// tests/upnp/RouterQuirksTest.cpp): the connection used and the dead one, the lease granted when
// it is not the one asked, a delete the router did not do, and Help > Router Report.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "Velmora.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

constexpr int searchWaitMs = 30000;

struct View {
    explicit View(Velmora& w) : window(w) {}
    QString status() const { return window.findChild<QLabel*>("status")->text(); }
    QTableWidget* table() const { return window.findChild<QTableWidget*>("table"); }
    QPushButton* button(const char* name) const { return window.findChild<QPushButton*>(name); }
    bool idle() const {
        for (const char* name : {"btnGetPortMaps", "btnScan", "btnAdd", "btnDelete"})
            if (!button(name)->isEnabled())
                return false;
        return true;
    }
    bool waitFor(const QString& statusPart) const {
        return guitest::waitUntil([&] { return idle() && status().contains(statusPart); }, searchWaitMs);
    }
    Velmora& window;
};

// MikroTik CHR 7.10 with a dead first connection (tailscale#8364), whose live one ignores the
// lease asked (Comcast XB3, miniupnp#398) and keeps what it says it deleted (miniupnp#628).
struct FieldRouter {
    FieldRouter() {
        gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, "/dead"),
                                                    FakeGateway::service(FakeGateway::ipType, "/live")},
                                                   "", "Field Router"));
        gw.setExternalIP("/dead", "0.0.0.0");
        gw.setConnectionStatus("/dead", "Disconnected");
        gw.failAction("/dead", "AddPortMapping", -1, 501);
        gw.setExternalIP("/live", "11.22.33.44");
        gw.setConnectionStatus("/live", "Connected");
        gw.setQuirks("/live", {.grantedLease = "86400", .deleteKeeps = true});
        gw.addMapping("/live", {"", "2222", "TCP", "22", "10.0.0.2", "1", "ssh", "0"});
        ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
    }
    FakeGateway gw;
    FakeSsdpResponder ssdp;
};

} // namespace

TEST(WindowRouterQuirks, ConnectionLeaseAndFailedDeleteAreShown) {
    guitest::resetSettings();
    FieldRouter field;
    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitFor("1 portmaps on")) << view.status().toStdString();
    const QString live = QString::fromStdString(field.gw.base() + "/live");
    const QString dead = QString::fromStdString(field.gw.base() + "/dead");
    EXPECT_TRUE(view.status().contains("Connection used: " + QString(FakeGateway::ipType) + " " + live))
        << view.status().toStdString();
    EXPECT_TRUE(view.status().contains("Dead connection, not used: " + QString(FakeGateway::ipType) + " " +
                                       dead + " (it has no external address)"))
        << view.status().toStdString();

    // An add: the router grants a day for the unlimited lease asked, and the window says so.
    auto* dialog = window.findChild<Addportmapdlg*>();
    view.button("btnAdd")->click();
    ASSERT_TRUE(dialog->isVisible());
    QTest::keyClicks(dialog->findChild<QLineEdit*>("linePortMap"), "web");
    QTest::keyClicks(dialog->findChild<QSpinBox*>("spinExternalPort"), "8080");
    QTest::keyClicks(dialog->findChild<QLineEdit*>("lineInternalHost"), "10.0.0.9");
    QTest::keyClicks(dialog->findChild<QSpinBox*>("spinInternalPort"), "80");
    dialog->findChild<QPushButton*>("okButton")->click();
    ASSERT_TRUE(view.waitFor("2 portmaps on")) << view.status().toStdString();
    EXPECT_TRUE(view.status().contains("Port map created, lease granted: 1 d (this router granted a lease of "
                                       "86400 s, not an unlimited one)"))
        << view.status().toStdString();
    EXPECT_EQ(field.gw.countAction("AddPortMapping", "/dead"), 0);

    // A delete the router answers with success but does not do is a failure.
    view.table()->clearSelection();
    view.table()->setRangeSelected(QTableWidgetSelectionRange(0, 0, 0, 0), true);
    view.button("btnDelete")->click();
    ASSERT_TRUE(view.waitFor("still lists it")) << view.status().toStdString();
    EXPECT_EQ(view.table()->rowCount(), 2);
}

TEST(WindowRouterQuirks, HelpOffersTheRouterReportWithoutBlockingTheWindow) {
    guitest::resetSettings();
    FieldRouter field;
    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitFor("portmaps on")) << view.status().toStdString();
    auto* action = window.findChild<QAction*>("actionReport");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), "Router Report...");
    action->trigger();
    // The report runs on a worker: the window answers meanwhile, and a second click waits.
    EXPECT_FALSE(action->isEnabled());
    EXPECT_TRUE(view.idle());
    EXPECT_TRUE(view.status().startsWith("Preparing the router report")) << view.status().toStdString();
    QDialog* shown = nullptr;
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            shown = window.findChild<QDialog*>("reportDialog");
            return shown && shown->isVisible();
        },
        searchWaitMs));
    EXPECT_TRUE(action->isEnabled());
    const QString text = shown->findChild<QPlainTextEdit*>("reportText")->toPlainText();
    for (const char* said :
         {"Field Router", "has a dead connection", "grants another lease than the one asked",
          "says deleted but keeps the mapping", "<this computer>"})
        EXPECT_TRUE(text.contains(said)) << said << "\n" << text.toStdString();
    shown->close();
}
