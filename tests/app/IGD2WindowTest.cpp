// SPDX-License-Identifier: MIT
// The window's IGD:2 option against a loopback gateway that serves only the version 2
// description and answers the version 1 search too, as such gateways do.

#include "GuiTest.h"
#include "Velmora.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

constexpr int searchWaitMs = 30000;
const char* const ip2Path = "/ctl/IPConn2";

bool includeIGD2Setting() {
    return QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"))
        .value(QStringLiteral("search/includeIGD2"), false)
        .toBool();
}

struct View {
    explicit View(Velmora& w) : window(w) {}
    QAction* option() const { return window.findChild<QAction*>("actionIncludeIGD2"); }
    QString status() const { return window.findChild<QLabel*>("status")->text(); }
    int rows() const { return window.findChild<QTableWidget*>("table")->rowCount(); }
    bool waitFor(const QString& statusPart) const {
        return guitest::waitUntil([&] { return status().contains(statusPart); }, searchWaitMs);
    }
    Velmora& window;
};

TEST(WindowIGD2, OptionOffGivesAHintOnListsTheGatewayAndIsKeptAcrossRuns) {
    guitest::resetSettings();
    FakeGateway gw;
    gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ip2Type, ip2Path)}, "",
                                               "Gateway two", 2));
    gw.setExternalIP(ip2Path, "11.22.33.44");
    gw.addMapping(ip2Path, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    gw.addMapping(ip2Path, {"", "53", "UDP", "53", "10.0.0.2", "1", "dns", "0"});
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
    ssdp.addReply("urn:schemas-upnp-org:device:InternetGatewayDevice:2", gw.location());

    {
        Velmora window;
        View view(window);
        ASSERT_NE(view.option(), nullptr);
        EXPECT_TRUE(view.option()->isCheckable());
        EXPECT_EQ(view.option()->text(), "Include IGD:2 gateways");
        EXPECT_FALSE(view.option()->isChecked());

        // Found through the version 1 search, but with nothing it may use: the hint names the option.
        ASSERT_TRUE(view.waitFor("Include IGD:2 gateways")) << view.status().toStdString();
        EXPECT_TRUE(view.status().contains("Gateway two")) << view.status().toStdString();
        EXPECT_EQ(view.rows(), 0);
        EXPECT_EQ(gw.countAction("GetListOfPortMappings"), 0);

        // Turning it on searches again and lists through the version 2 service.
        view.option()->trigger();
        EXPECT_TRUE(includeIGD2Setting());
        ASSERT_TRUE(view.waitFor("2 portmaps on")) << view.status().toStdString();
        EXPECT_EQ(view.rows(), 2);
        EXPECT_GT(gw.countAction("GetListOfPortMappings"), 0);
    }

    // The next run starts with the option on and lists at once.
    gw.clearRequests();
    Velmora window;
    View view(window);
    EXPECT_TRUE(view.option()->isChecked());
    ASSERT_TRUE(view.waitFor("2 portmaps on")) << view.status().toStdString();
    view.option()->trigger();
    EXPECT_FALSE(includeIGD2Setting());
    ASSERT_TRUE(view.waitFor("Include IGD:2 gateways")) << view.status().toStdString();
    EXPECT_EQ(view.rows(), 0);
}

// A gateway that speaks only TR-064 and one whose description is damaged say so in the status
// line when they are listed, the damaged one also when its remaining services gave a list.
TEST(WindowDescriptionNote, StatusLineSaysWhyAndNamesADamagedDescription) {
    guitest::resetSettings();
    const std::string ip = FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath);
    FakeGateway tr064, broken, damaged;
    // TR-064 without a connection service (one with it is managed: RouterQuirksTest).
    tr064.setDescription(FakeGateway::tr064Description(
        {FakeGateway::service("urn:schemas-upnp-org:service:DeviceInfo:1", "/info")}, "Speaks TR-064"));
    broken.setDescription(FakeGateway::damagedDescription({}, "Broken"));
    damaged.setDescription(FakeGateway::damagedDescription({ip}, "Damaged"));
    damaged.addMapping(FakeGateway::ipPath, {"", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0"});
    FakeSsdpResponder ssdp;
    for (FakeGateway* gw : {&tr064, &broken, &damaged})
        ssdp.addReply(FakeSsdpResponder::igdType, gw->location());

    Velmora window;
    View view(window);
    auto* combo = window.findChild<QComboBox*>("comboBox");
    ASSERT_TRUE(guitest::waitUntil([&] { return combo->count() == 3; }, searchWaitMs));
    const struct {
        const char* name;
        QString status;
        int rows;
    } cases[] = {
        {"Speaks TR-064",
         "has no connection service: it speaks only TR-064, which this program does not manage", 0},
        {"Broken",
         "has no connection service: its description is damaged, and no connection service could be "
         "read from it",
         0},
        {"Damaged", "1 portmaps on", 1},
    };
    for (const auto& c : cases) {
        const int index = combo->findText(QString::fromLatin1(c.name), Qt::MatchEndsWith);
        ASSERT_GE(index, 0) << c.name;
        // The first entry was listed by itself; another one is listed when chosen, once the
        // window takes a choice again.
        ASSERT_TRUE(guitest::waitUntil([&] { return combo->isEnabled(); }, searchWaitMs)) << c.name;
        if (combo->currentIndex() != index)
            combo->setCurrentIndex(index);
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return view.status().contains(c.status) && view.status().contains(c.name); }, searchWaitMs))
            << c.name << ": " << view.status().toStdString();
        EXPECT_EQ(view.rows(), c.rows) << c.name;
    }
    EXPECT_TRUE(view.status().contains(
        "(its description is damaged; the services read from what remains of it are used)"))
        << view.status().toStdString();
}

} // namespace
