// SPDX-License-Identifier: MIT
// A router that takes the SOAP connection and never answers: the window goes on turning its event
// loop, shows the router as an unanswered question shows it, and closes without waiting for it.

#include "GuiTest.h"
#include "ScannerThread.h"
#include "Velmora.h"
#include "VelmoraThread.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "support/ScriptedServer.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using vel::test::Script;
using vel::test::ScriptedServer;

constexpr int searchWaitMs = 30000;

std::string httpOk(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A gateway whose description is served at once while its one connection service lives on
// `control`, which plays its scripts.
struct SilentLan {
    explicit SilentLan(std::vector<Script> scripts) : control(std::make_unique<ScriptedServer>(std::move(scripts))) {
        const std::string url = "http://127.0.0.1:" + std::to_string(control->port()) + FakeGateway::ipPath;
        gateway.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, url)}, "", "Silent Router"));
        ssdp.addReply(FakeSsdpResponder::igdType, gateway.location());
    }
    std::unique_ptr<ScriptedServer> control;
    FakeGateway gateway;
    FakeSsdpResponder ssdp;
};

// Counts the ticks of a 10 ms timer.
struct Ticker {
    Ticker() {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start(10);
    }
    QTimer timer;
    int ticks = 0;
};

TEST(ResponsiveWindow, ARouterThatNeverAnswersNeitherFreezesNorHoldsTheWindow) {
    struct Case {
        const char* name;
        std::vector<Script> scripts; // the connections to the control URL, in order
        QString entry;               // the router's box entry while its listing hangs ("" none yet)
        QString status;
    };
    const std::string address = FakeGateway::soapResponse("GetExternalIPAddress", FakeGateway::ipType,
                                                          {{"NewExternalIPAddress", "11.22.33.44"}});
    const Case cases[] = {
        // The external address question of the search hangs: the router is in the box without an
        // address soon after the search, and its listing waits behind the question.
        {"address question hangs", {Script().expect("\r\n\r\n").stall()}, " - Silent Router",
         "Extracting port map information..."},
        // The address came, the listing hangs.
        {"listing hangs",
         {Script().expect("\r\n\r\n").send(httpOk(address)).close(), Script().expect("\r\n\r\n").stall()},
         "11.22.33.44 - Silent Router", "Extracting port map information..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentLan lan(c.scripts);
        const std::size_t hanging = c.scripts.size() - 1;
        QPointer<QThread> worker;
        {
            Velmora window;
            window.show();
            // The hanging request has arrived.
            ASSERT_TRUE(guitest::waitUntil(
                [&] { return lan.control->received(hanging).find("\r\n\r\n") != std::string::npos; },
                searchWaitMs));
            ASSERT_TRUE(guitest::waitUntil(
                [&] { return window.findChild<QLabel*>("status")->text() == c.status; }, searchWaitMs));
            // The event loop turns while the router keeps silent.
            Ticker ticker;
            ASSERT_TRUE(guitest::waitUntil([&] { return ticker.ticks >= 10; }, 10000));
            EXPECT_FALSE(lan.control->waitFinished(0));
            auto* combo = window.findChild<QComboBox*>("comboBox");
            EXPECT_EQ(combo->count(), c.entry.isEmpty() ? 0 : 1);
            if (!c.entry.isEmpty()) {
                EXPECT_EQ(combo->itemText(0), c.entry);
            }
            worker = window.findChild<VelmoraThread*>();
            ASSERT_TRUE(worker && worker->isRunning());
        }
        // Closed while the router still holds the question; the worker goes on alone.
        EXPECT_FALSE(lan.control->waitFinished(0));
        ASSERT_FALSE(worker.isNull());
        // Once the router lets go (and refuses what still waits to be served), the worker ends and
        // frees itself.
        lan.control.reset();
        EXPECT_TRUE(guitest::waitUntil([&] { return worker.isNull(); }, searchWaitMs));
    }
}

// The router is in the box soon after the search even while its address question hangs far
// beyond the search; its answer, when it comes, completes the entry.
TEST(ResponsiveWindow, ALateAddressCompletesTheRoutersEntry) {
    const std::string address = FakeGateway::soapResponse("GetExternalIPAddress", FakeGateway::ipType,
                                                          {{"NewExternalIPAddress", "11.22.33.44"}});
    // The search's question is answered late; the listing's own question and the listing (served
    // after it, one connection at a time) get nothing, so the address can only come from the first.
    SilentLan lan({Script().expect("\r\n\r\n").stall(3 * ScannerThread::addressWaitMs).send(httpOk(address)).close(),
                   Script().expect("\r\n\r\n").close()});
    Velmora window;
    auto* combo = window.findChild<QComboBox*>("comboBox");
    ASSERT_TRUE(guitest::waitUntil([&] { return combo->count() == 1; }, searchWaitMs));
    EXPECT_EQ(combo->itemText(0), " - Silent Router");
    EXPECT_TRUE(guitest::waitUntil([&] { return combo->itemText(0) == "11.22.33.44 - Silent Router"; }, searchWaitMs))
        << combo->itemText(0).toStdString();
    EXPECT_EQ(combo->count(), 1);
}

} // namespace
