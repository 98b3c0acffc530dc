// SPDX-License-Identifier: MIT
// "Test from Outside" in the window: the options it keeps, the test on a worker with the window
// free meanwhile, and the marks, tool tips and status line it leaves.

#include "GuiTest.h"
#include "Outsidedlg.h"
#include "Velmora.h"
#include "outside/OutsideSettings.h"
#include "outside/ProbeServer.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

constexpr int waitMs = 30000;

// A probe server on loopback, served by a thread of its own.
class Probe {
public:
    Probe() {
        vel::ProbeServerSettings settings;
        settings.listen = {"127.0.0.1:0"};
        settings.connectTimeoutMs = 500;
        settings.udpWaitMs = 100;
        server_ = std::make_unique<vel::ProbeServer>(settings);
        server_->open();
        thread_ = std::thread([this] { server_->run(); });
    }
    ~Probe() {
        server_->stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->ports().at(0)); }

private:
    std::unique_ptr<vel::ProbeServer> server_;
    std::thread thread_;
};

// A port of 127.0.0.1 that nothing uses (bound once, let go).
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

void setProbeServer(const std::string& url) {
    vel::OutsideSettings settings;
    settings.probeServer = url;
    std::string error;
    ASSERT_TRUE(settings.save(vel::OutsideSettings::defaultPath(), error)) << error;
}

QString status(Velmora& w) {
    return w.findChild<QLabel*>("status")->text();
}

int rowOf(QTableWidget* table, const QString& name) {
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 0)->text() == name)
            return r;
    return -1;
}

} // namespace

TEST(WindowOutside, MarksEachTestedRowAndSaysHowItWent) {
    Probe probe;
    const int open = freePort();
    FakeSsdpResponder ssdp;
    FakeGateway gw;
    gw.setDescription(FakeGateway::description(
        {FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "", "Home"));
    gw.setExternalIP(FakeGateway::ipPath, "127.0.0.1");
    gw.addMapping(FakeGateway::ipPath,
                  {"", std::to_string(open), "TCP", std::to_string(open), "127.0.0.1", "1", "mine", "0"});
    gw.addMapping(FakeGateway::ipPath, {"", "5000", "UDP", "5000", "10.0.0.3", "1", "theirs", "0"});
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());

    Velmora window;
    auto* table = window.findChild<QTableWidget*>("table");
    ASSERT_TRUE(guitest::waitUntil([&] { return status(window).contains("portmaps on"); }, waitMs));
    auto* test = window.findChild<QAction*>("actionTestOutside");
    ASSERT_TRUE(test);

    // Without a probe server the window says where to set one.
    test->trigger();
    EXPECT_TRUE(status(window).contains("Options > Outside View")) << status(window).toStdString();

    setProbeServer(probe.url());
    test->trigger();
    // The window answers while the test runs.
    EXPECT_TRUE(status(window).contains("Testing 1 port maps from outside")) << status(window).toStdString();
    EXPECT_TRUE(window.findChild<QComboBox*>("comboBox")->isEnabled());
    ASSERT_TRUE(guitest::waitUntil([&] { return status(window).contains("Tested from outside"); }, waitMs))
        << status(window).toStdString();
    EXPECT_TRUE(status(window).contains("1 of 1 port maps reachable")) << status(window).toStdString();
    EXPECT_TRUE(status(window).contains("127.0.0.1"));

    const int mine = rowOf(table, "mine");
    const int theirs = rowOf(table, "theirs");
    ASSERT_GE(mine, 0);
    ASSERT_GE(theirs, 0);
    EXPECT_FALSE(table->item(mine, 1)->icon().isNull());
    EXPECT_TRUE(table->item(mine, 0)->toolTip().contains("Reachable from the internet"));
    EXPECT_TRUE(table->item(mine, 0)->toolTip().contains("Velmora listened there itself"));
    // Another host's port map is not tested from here.
    EXPECT_TRUE(table->item(theirs, 1)->icon().isNull());
    EXPECT_FALSE(table->item(theirs, 0)->toolTip().contains("internet"));

    // Selecting only the other host's row: nothing of this computer to test, and the user is told.
    table->clearSelection();
    table->selectRow(theirs);
    window.findChild<QAction*>("actionTestOutsideRows")->trigger();
    EXPECT_TRUE(status(window).contains("only its own can be tested")) << status(window).toStdString();
}

TEST(WindowOutside, OptionsKeepTheServersForBothFaces) {
    Velmora window;
    auto* options = window.findChild<QAction*>("actionOutsideOptions");
    ASSERT_TRUE(options);
    // The dialog is modal: fill it in once it shows.
    QTimer::singleShot(0, [&] {
        auto* dialog = window.findChild<Outsidedlg*>();
        ASSERT_TRUE(dialog);
        dialog->findChild<QLineEdit*>("lineProbeServer")->setText("http://probe.example:8080");
        dialog->findChild<QLineEdit*>("lineStunServers")->setText("stun1.example  stun2.example:3479");
        dialog->findChild<QPushButton*>("okButton")->click();
    });
    options->trigger();
    vel::OutsideSettings settings;
    std::string error;
    ASSERT_TRUE(settings.load(vel::OutsideSettings::defaultPath(), error)) << error;
    EXPECT_EQ(settings.probeServer, "http://probe.example:8080");
    EXPECT_EQ(settings.stunServers, (std::vector<std::string>{"stun1.example", "stun2.example:3479"}));
}
