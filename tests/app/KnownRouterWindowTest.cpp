// SPDX-License-Identifier: MIT
// The router the window listed last (or the one the saved set names) is reached at start with one
// description fetch and listed while the search still runs; the search's answer for the same
// device is matched to it. A remembered router that is gone, or another device at its address,
// leaves the window as without it.

#include "GuiTest.h"
#include "ScannerThread.h"
#include "Velmora.h"
#include "keep/SavedMappings.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/LoopbackListener.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

constexpr int searchWaitMs = 30000;
constexpr const char* otherUdn = "uuid:00000000-0000-0000-0000-000000000002";

QSettings settings() {
    return QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
}

void remember(bool openAtOnce, const std::string& udn = "", const std::string& location = "") {
    QSettings s(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
    s.setValue("start/openLastRouter", openAtOnce);
    s.remove("lastRouter");
    if (!udn.empty()) {
        s.setValue("lastRouter/udn", QString::fromStdString(udn));
        s.setValue("lastRouter/location", QString::fromStdString(location));
    }
}

FakeGateway::Mapping mapping(const std::string& description, int externalPort) {
    return {"", std::to_string(externalPort), "TCP", "80", "10.0.0.2", "1", description, "0"};
}

// Two gateways: "Other Router" (its own UDN) and "Home Router", announced in that order.
struct KnownLan : ::testing::Test {
    KnownLan() {
        other.setDescription(replaced(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "",
                                     "Other Router")));
        other.setExternalIP(FakeGateway::ipPath, "11.22.33.99");
        other.addMapping(FakeGateway::ipPath, mapping("other", 7000));
        home.setDescription(FakeGateway::description(
            {FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "", "Home Router"));
        home.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
        home.addMapping(FakeGateway::ipPath, mapping("web", 8080));
        home.addMapping(FakeGateway::ipPath, mapping("ssh", 2222));
        ssdp.addReply(FakeSsdpResponder::igdType, other.location());
        ssdp.addReply(FakeSsdpResponder::igdType, home.location());
        std::remove(vel::SavedMappings().path().c_str());
    }
    ~KnownLan() override {
        remember(false);
        std::remove(vel::SavedMappings().path().c_str());
    }
    static std::string replaced(std::string description) {
        const std::string udn = FakeGateway::udn;
        for (auto at = description.find(udn); at != std::string::npos; at = description.find(udn))
            description.replace(at, udn.size(), otherUdn);
        return description;
    }

    FakeGateway other;
    FakeGateway home;
    FakeSsdpResponder ssdp;
};

struct View {
    explicit View(Velmora& w) : window(w) {}
    QString status() const { return window.findChild<QLabel*>("status")->text(); }
    QComboBox* combo() const { return window.findChild<QComboBox*>("comboBox"); }
    QTableWidget* table() const { return window.findChild<QTableWidget*>("table"); }
    ScannerThread* scanner() const { return window.findChild<ScannerThread*>(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int r = 0; r < table()->rowCount(); ++r)
            out.push_back(table()->item(r, 0)->text().toStdString());
        return out;
    }
    bool idle() const { return window.findChild<QPushButton*>("btnScan")->isEnabled() && combo()->isEnabled(); }
    Velmora& window;
};

// Without a value the option is on.
bool optionOnByDefault() {
    QSettings s(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
    const QVariant kept = s.value("start/openLastRouter");
    s.remove("start/openLastRouter");
    s.sync();
    bool on = false;
    {
        Velmora window;
        on = window.findChild<QAction*>("actionOpenLastRouter")->isChecked();
    }
    s.setValue("start/openLastRouter", kept);
    return on;
}

const std::vector<std::string> homeRows{"web", "ssh"};
const QString homeStatus = "2 portmaps on 11.22.33.44 - Home Router";

TEST_F(KnownLan, TheRouterListedLastIsListedAtOnceAndStaysChosen) {
    // A first window remembers the router it listed: the first entry, then the one chosen.
    remember(true);
    {
        Velmora window;
        View view(window);
        ASSERT_TRUE(guitest::waitUntil([&] { return view.idle(); }, searchWaitMs));
        view.combo()->setCurrentIndex(view.combo()->findText("11.22.33.44 - Home Router"));
        ASSERT_TRUE(guitest::waitUntil([&] { return view.idle() && view.names() == homeRows; }, searchWaitMs));
    }
    EXPECT_EQ(settings().value("lastRouter/udn").toString().toStdString(), FakeGateway::udn);
    EXPECT_EQ(settings().value("lastRouter/location").toString().toStdString(), home.location());
    EXPECT_TRUE(optionOnByDefault());

    home.clearRequests();
    other.clearRequests();
    Velmora window;
    View view(window);
    // Listed while the search still runs: one description fetch, one listing.
    ASSERT_TRUE(guitest::waitUntil([&] { return view.names() == homeRows; }, searchWaitMs));
    EXPECT_TRUE(view.scanner()->isRunning());
    EXPECT_EQ(view.status(), homeStatus);
    EXPECT_EQ(view.combo()->count(), 1);
    EXPECT_EQ(view.combo()->currentText(), "11.22.33.44 - Home Router");
    const int listed = home.countAction("GetGenericPortMappingEntry");
    EXPECT_GT(listed, 0);

    // The search ends: both routers in its order, the known one still chosen and listed once.
    ASSERT_TRUE(guitest::waitUntil([&] { return view.idle(); }, searchWaitMs));
    QTest::qWait(200);
    ASSERT_EQ(view.combo()->count(), 2);
    EXPECT_EQ(view.combo()->currentText(), "11.22.33.44 - Home Router");
    EXPECT_EQ(view.names(), homeRows);
    EXPECT_EQ(view.status(), homeStatus);
    EXPECT_EQ(home.countAction("GetGenericPortMappingEntry"), listed);
    EXPECT_EQ(other.countAction("GetGenericPortMappingEntry"), 0);
    // The box entry and the search's router are one object.
    const int chosen = view.combo()->currentIndex();
    EXPECT_EQ(view.scanner()->routers().count(), 2);
    EXPECT_EQ(QString::fromLatin1(view.scanner()->routers()[chosen]->friendlyName().c_str()), "Home Router");

    // The other entry is listed as always.
    view.combo()->setCurrentIndex(1 - chosen);
    ASSERT_TRUE(guitest::waitUntil([&] { return view.idle() && view.names() == std::vector<std::string>{"other"}; },
                                   searchWaitMs));
}

TEST_F(KnownLan, TheSavedSetNamesTheRouterToReach) {
    remember(true);
    vel::SavedMapping entry;
    entry.router = {FakeGateway::udn, "Home Router", home.location()};
    entry.mapping.externalPort = 8080;
    entry.mapping.internalPort = 80;
    entry.mapping.internalClient = "10.0.0.2";
    entry.mapping.description = "web";
    ASSERT_FALSE(vel::SavedMappings().put(entry));
    Velmora window;
    View view(window);
    ASSERT_TRUE(guitest::waitUntil([&] { return view.names() == homeRows; }, searchWaitMs));
    EXPECT_TRUE(view.scanner()->isRunning());
}

TEST_F(KnownLan, AKnownRouterThatCannotBeReachedChangesNothing) {
    unsigned short gone = 0;
    {
        vel::test::LoopbackListener listener("gone");
        gone = listener.port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(gone) + "/rootDesc.xml";
    struct Case {
        const char* name;
        bool on;
        std::string udn;
        std::string location;
    };
    const Case cases[] = {
        {"option off", false, FakeGateway::udn, ""},
        {"another device at its address", true, otherUdn, ""},
        {"nothing there", true, FakeGateway::udn, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "another device": the remembered UDN is the other router's, at the home router's address.
        remember(c.on, c.udn, c.location.empty() ? home.location() : c.location);
        home.clearRequests();
        other.clearRequests();
        Velmora window;
        View view(window);
        // Nothing listed before the search ends: counted as the search reports its end, since the
        // window lists the search's first router as soon as it hears of it.
        std::atomic_int listedBeforeEnd{-1};
        QObject::connect(
            view.scanner(), &ScannerThread::searched, view.scanner(),
            [&] {
                listedBeforeEnd = home.countAction("GetGenericPortMappingEntry") +
                                  other.countAction("GetGenericPortMappingEntry");
            },
            Qt::DirectConnection);
        ASSERT_TRUE(guitest::waitUntil([&] { return !view.scanner()->isRunning(); }, searchWaitMs));
        EXPECT_EQ(listedBeforeEnd, 0);
        ASSERT_TRUE(guitest::waitUntil([&] { return view.idle(); }, searchWaitMs));
        // As always: the search's first router listed, its entry first.
        ASSERT_EQ(view.combo()->count(), 2);
        EXPECT_EQ(view.combo()->currentIndex(), 0);
        EXPECT_EQ(view.status().toStdString(),
                  (view.combo()->itemText(0).endsWith("Home Router") ? homeStatus
                                                                    : "1 portmaps on " + view.combo()->itemText(0))
                      .toStdString());
    }
}

} // namespace
