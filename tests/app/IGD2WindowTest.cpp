// The window's IGD:2 option against a loopback gateway that serves only the version 2
// description and answers the version 1 search too, as such gateways do.

#include "GuiTest.h"
#include "Velmora.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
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
    QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora")).clear();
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

} // namespace
