// SPDX-License-Identifier: MIT
// The checks' hints in the window: warning marks and tool tips on rows, the router's hint in
// the status line, and what an add's gateway really keeps.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "Velmora.h"
#include "check/Finding.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using vel::Finding;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

// The limit, in milliseconds, for each wait on the window, which covers a search plus a listing.
constexpr int searchWaitMs = 30000;

// Builds the expected hint with the same Finding::text the window shows, so the tests hold no
// wording of their own.
QString hint(Finding::Kind kind, std::vector<std::string> args = {}) {
    return QString::fromStdString(Finding{kind, std::move(args)}.text());
}

// A TCP listener on 127.0.0.1 with a port of the system's choice.
struct Listener {
    // The zeroed address has port 0, so bind lets the system pick a free port and getsockname
    // reads it back into `a`. fd is already open here, because member initialisers run before the
    // body.
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
        // A backlog of 1 is enough: the port must only be seen as listening, and no connection is
        // accepted.
        EXPECT_EQ(listen(fd, 1), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
};

struct Gateways {
    // Each gateway has one WANIPConnection service that answers GetExternalIPAddress with
    // `external`, and it is announced through the shared SSDP responder so the window's search
    // finds it. Its combo entry reads "external - name".
    FakeGateway& add(const std::string& name, const std::string& external) {
        auto& gw = *list.emplace_back(std::make_unique<FakeGateway>());
        gw.setDescription(FakeGateway::description(
            {FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "", name));
        gw.setExternalIP(FakeGateway::ipPath, external);
        ssdp.addReply(FakeSsdpResponder::igdType, gw.location());
        return gw;
    }
    FakeSsdpResponder ssdp;
    std::vector<std::unique_ptr<FakeGateway>> list;
};

struct View {
    explicit View(Velmora& w) : window(w) {}
    QString status() const { return window.findChild<QLabel*>("status")->text(); }
    QTableWidget* table() const { return window.findChild<QTableWidget*>("table"); }
    QComboBox* combo() const { return window.findChild<QComboBox*>("comboBox"); }
    // False when the status does not contain `statusPart` while the combo is enabled within
    // searchWaitMs.
    bool waitFor(const QString& statusPart) const {
        return guitest::waitUntil([&] { return status().contains(statusPart) && combo()->isEnabled(); },
                                  searchWaitMs);
    }
    // Makes the router listed as `text` the target and waits for its listing.
    bool choose(const QString& text) const {
        // findText gives -1 for a missing entry, which the EXPECT reports with the text.
        int index = combo()->findText(text);
        EXPECT_GE(index, 0) << text.toStdString();
        // Setting the index that is already current changes nothing, so the wait below then
        // matches the status that is already shown.
        if (combo()->currentIndex() != index)
            combo()->setCurrentIndex(index);
        return waitFor(QStringLiteral("portmaps on ") + text);
    }
    int row(const QString& name) const {
        for (int r = 0; r < table()->rowCount(); ++r)
            if (table()->item(r, 0)->text() == name)
                return r;
        return -1;
    }
    bool marked(const QString& name) const { return !table()->item(row(name), 0)->icon().isNull(); }
    QString tip(const QString& name) const { return table()->item(row(name), 0)->toolTip(); }
    // The dialog is looked up before the click, so it must already exist as a child of the window.
    // Each value is typed into its field as keystrokes.
    void add(const QString& name, int externalPort, const QString& host, int internalPort) const {
        auto* dialog = window.findChild<Addportmapdlg*>();
        window.findChild<QPushButton*>("btnAdd")->click();
        QTest::keyClicks(dialog->findChild<QLineEdit*>("linePortMap"), name);
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinExternalPort"), QString::number(externalPort));
        QTest::keyClicks(dialog->findChild<QLineEdit*>("lineInternalHost"), host);
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinInternalPort"), QString::number(internalPort));
        dialog->findChild<QPushButton*>("okButton")->click();
    }
    Velmora& window;
};

} // namespace

TEST(WindowChecks, MarksRowsAndNamesTheRoutersFinding) {
    Listener web;
    Gateways lan;
    FakeGateway& cgn = lan.add("CGN Router", "100.64.1.2");
    const std::string webPort = std::to_string(web.port);
    // The mapping's fields in order are remote host, external port, protocol, internal port,
    // internal client, enabled, description and lease. This one points at the Listener's port, so
    // nothing-listening is not found for it.
    cgn.addMapping(FakeGateway::ipPath, {"", webPort, "TCP", webPort, "127.0.0.1", "1", "listening", "0"});
    cgn.addMapping(FakeGateway::ipPath, {"", "8081", "TCP", "1", "127.0.0.1", "1", "nobody home", "0"});
    // Disabled, limited to one remote host and with a 300-second lease, this mapping draws three
    // hints, and its tool tip shows "Lease: 5 min".
    cgn.addMapping(FakeGateway::ipPath,
                   {"11.22.33.1", "5000", "UDP", "5000", "10.0.0.3", "0", "game", "300"});
    lan.add("Inner Router", "192.168.178.2");
    lan.add("Offline Router", "0.0.0.0");
    lan.add("Silent Router", "");
    lan.add("Link Router", "169.254.7.7");
    lan.add("Public Router", "11.22.33.44");

    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitFor(QStringLiteral("portmaps on")));

    ASSERT_TRUE(view.choose(QStringLiteral("100.64.1.2 - CGN Router")));
    EXPECT_EQ(view.status(), QStringLiteral("3 portmaps on 100.64.1.2 - CGN Router\n") +
                                 hint(Finding::sharedAddress, {"100.64.1.2"}));
    EXPECT_FALSE(view.marked(QStringLiteral("listening")));
    EXPECT_EQ(view.tip(QStringLiteral("listening")), "Remote host: any\nLease: unlimited\nEnabled: yes");
    EXPECT_TRUE(view.marked(QStringLiteral("nobody home")));
    EXPECT_EQ(view.tip(QStringLiteral("nobody home")),
              "Remote host: any\nLease: unlimited\nEnabled: yes\n\n" +
                  hint(Finding::nothingListening, {"TCP", "1"}));
    EXPECT_TRUE(view.marked(QStringLiteral("game")));
    // A blank line separates the details from the hints, which are joined by "\n" in this order.
    EXPECT_EQ(view.tip(QStringLiteral("game")),
              "Remote host: 11.22.33.1\nLease: 5 min\nEnabled: no\n\n" + hint(Finding::disabled) + "\n" +
                  hint(Finding::leaseEnding, {"300"}) + "\n" + hint(Finding::oneRemoteHost, {"11.22.33.1"}));
    // Every cell of a row carries the same tool tip; only the first carries the mark.
    const int game = view.row(QStringLiteral("game"));
    EXPECT_EQ(view.table()->item(game, 3)->toolTip(), view.tip(QStringLiteral("game")));
    EXPECT_TRUE(view.table()->item(game, 3)->icon().isNull());
    // Column 3 holds the internal client.
    EXPECT_EQ(view.table()->item(game, 3)->text(), "10.0.0.3"); // as the gateway listed it

    // The other routers have no mappings; each status line adds that router's hint, and the public
    // address adds none.
    const struct {
        const char* entry;
        QString hint;
    } routers[] = {
        {"192.168.178.2 - Inner Router", hint(Finding::privateAddress, {"192.168.178.2"})},
        {"0.0.0.0 - Offline Router", hint(Finding::noExternalAddress)},
        {" - Silent Router", hint(Finding::noExternalAddress)},
        {"169.254.7.7 - Link Router", hint(Finding::linkLocalAddress, {"169.254.7.7"})},
        {"11.22.33.44 - Public Router", QString()},
    };
    for (const auto& r : routers) {
        ASSERT_TRUE(view.choose(QString::fromLatin1(r.entry)))
            << r.entry << ": " << view.status().toStdString();
        EXPECT_EQ(view.status(), QStringLiteral("0 portmaps on ") + QString::fromLatin1(r.entry) +
                                     (r.hint.isEmpty() ? QString() : QLatin1Char('\n') + r.hint))
            << r.entry;
    }
}

TEST(WindowChecks, AnAddTheGatewayDoesNotKeepAndAConnectionThatIsDown) {
    Gateways lan;
    FakeGateway& gw = lan.add("Home Router", "11.22.33.44");
    gw.setConnectionStatus(FakeGateway::ipPath, "Disconnected");
    // Says yes to every add and keeps what it had: one mapping for another host on 7001.
    gw.addMapping(FakeGateway::ipPath, {"", "7001", "TCP", "7001", "10.0.0.99", "1", "rewritten", "0"});
    // AddPortMapping is answered with an empty success and nothing is stored. Other actions return
    // nullopt and take the fake's usual path.
    gw.setHook([](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action != "AddPortMapping")
            return std::nullopt;
        return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, FakeGateway::ipType, {})};
    });

    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitFor(QStringLiteral("1 portmaps on 11.22.33.44 - Home Router")));
    // The listing alone asks nothing that costs the gateway more.
    EXPECT_EQ(view.status(), "1 portmaps on 11.22.33.44 - Home Router");
    // Only an add makes the window ask for status or read an entry back.
    EXPECT_EQ(gw.countAction("GetStatusInfo") + gw.countAction("GetSpecificPortMappingEntry"), 0);

    view.add(QStringLiteral("lost"), 7000, QStringLiteral("10.0.0.2"), 7000);
    ASSERT_TRUE(guitest::waitUntil(
        [&] { return view.status().contains("portmaps on") && view.combo()->isEnabled(); }, searchWaitMs));
    const QString down = hint(Finding::notConnected, {"Disconnected"});
    // The add of 7000 was accepted but is not listed, so notKept comes first. GetStatusInfo
    // answered "Disconnected", so notConnected follows the count.
    EXPECT_EQ(view.status(), hint(Finding::notKept) + "\n1 portmaps on 11.22.33.44 - Home Router\n" + down);
    EXPECT_EQ(view.row(QStringLiteral("lost")), -1);

    view.add(QStringLiteral("web"), 7001, QStringLiteral("10.0.0.2"), 7001);
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            return view.status().startsWith(hint(Finding::hostRewritten, {"10.0.0.2", "10.0.0.99"}));
        },
        searchWaitMs))
        << view.status().toStdString();
    // The hint can appear before the listing ends, so the window is waited on again before the
    // whole status is compared.
    ASSERT_TRUE(guitest::waitUntil([&] { return view.combo()->isEnabled(); }, searchWaitMs));
    EXPECT_EQ(view.status(), hint(Finding::hostRewritten, {"10.0.0.2", "10.0.0.99"}) +
                                 "\n1 portmaps on 11.22.33.44 - Home Router\n" + down);
}
