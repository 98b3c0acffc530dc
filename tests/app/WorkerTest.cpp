// SPDX-License-Identifier: MIT
// VelmoraThread against a loopback gateway, without a window.

#include "GuiTest.h"
#include "VelmoraThread.h"
#include "support/FakeGateway.h"
#include "support/TempFolder.h"
#include "upnp/UPnPDevice.h"

#include <QSignalSpy>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

using vel::test::FakeGateway;
using PortMapInfo = vel::UPnPRouter::PortMapInfo;

// A gateway with one WANIPConnection service, so every action is sent once.
struct Worker : ::testing::Test {
    // One service in the description means each action reaches the gateway once, so the counts the
    // tests check are exact. The device is loaded from the loopback location and its raw pointer
    // is released into the router, which target then shares.
    Worker() {
        gateway.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        auto device = std::make_unique<vel::UPnPDevice>();
        device->load(gateway.location().c_str());
        router = std::make_shared<vel::UPnPRouter>(device.release());
        router->init();
        target.router = router;
    }

    // Each call on the thread starts a run and returns at once, so a test calls this before
    // reading any spy; the 30 s bound stops a stuck run from hanging the suite.
    void finish() { ASSERT_TRUE(thread.wait(30000)); }

    FakeGateway gateway;
    std::shared_ptr<vel::UPnPRouter> router;
    VelmoraThread::Target target;
    VelmoraThread thread{nullptr};
    // Members are built in declaration order, so the spies must follow thread to attach to a
    // constructed object.
    QSignalSpy extracted{&thread, &VelmoraThread::portMapsExtracted};
    QSignalSpy deleted{&thread, &VelmoraThread::portMapDeleted};
    QSignalSpy deleteComplete{&thread, &VelmoraThread::PortMapDeleteComplete};
    QSignalSpy added{&thread, &VelmoraThread::portMapAdded};
};

TEST_F(Worker, ListingReportsItsOwnList) {
    struct Case {
        const char* name;
        int mappings;
        bool fail;
        int expected;
    };
    // The fixture lives across both cases, so the second case's three mappings join the first
    // case's three; with GetGenericPortMappingEntry failing, the list is still empty.
    for (const Case& c : {Case{"three", 3, false, 3}, Case{"all services fail", 3, true, 0}}) {
        SCOPED_TRACE(c.name);
        FakeGateway::Mapping m{"", "", "TCP", "80", "10.0.0.2", "1", "", "0"};
        for (int i = 0; i < c.mappings; ++i) {
            // Ports run 8000, 8001, 8002 and descriptions map0 to map2, so each mapping differs
            // from the last.
            m.externalPort = std::to_string(8000 + i);
            m.description = "map" + std::to_string(i);
            gateway.addMapping(FakeGateway::ipPath, m);
        }
        if (c.fail)
            gateway.failAction(FakeGateway::ipPath, "GetGenericPortMappingEntry");
        // Clearing the spy lets index 0 always hold this case's single emission.
        extracted.clear();
        thread.list(target, true);
        finish();
        ASSERT_EQ(extracted.count(), 1);
        const auto list = extracted[0][0].value<vel::Array<PortMapInfo>>();
        const auto listing = extracted[0][1].value<VelmoraThread::Listing>();
        EXPECT_EQ(list.count(), c.expected);
        // The facts that came with the listing travel beside its rows.
        EXPECT_EQ(listing.findings.size(), static_cast<std::size_t>(c.expected));
        // The fake gateway listens on loopback, so that is the local address the router reports.
        EXPECT_EQ(listing.routerLocalIP, "127.0.0.1");
        if (!c.fail) {
            EXPECT_TRUE(listing.addressAsked);
            EXPECT_TRUE(listing.addressAnswered);
        }
        if (c.expected > 0) {
            // Index 1 holding map1 shows that rows keep the order the gateway returned them in.
            EXPECT_EQ(list[1].description, "map1");
        }
        // A listing must emit nothing but portMapsExtracted.
        EXPECT_EQ(deleted.count() + deleteComplete.count() + added.count(), 0);
    }
}

TEST_F(Worker, AddSendsTheRecordAndReports) {
    // No saved set is passed, so the result has nothing to keep, and the gateway should store this
    // record as UDP.
    thread.add(target, PortMapInfo("game", "", 27015, "10.0.0.7", 27016, 1, 0, true));
    finish();
    ASSERT_EQ(added.count(), 1);
    const auto result = added[0][0].value<VelmoraThread::Added>();
    EXPECT_FALSE(result.failure);
    EXPECT_FALSE(result.keeping);
    // The router answered, so its connection was asked about too.
    EXPECT_TRUE(result.routerChecked);
    // One service means the status query is sent exactly once.
    EXPECT_EQ(gateway.countAction("GetStatusInfo"), 1);
    ASSERT_EQ(gateway.mappings(FakeGateway::ipPath).size(), 1u);
    const FakeGateway::Mapping m = gateway.mappings(FakeGateway::ipPath)[0];
    EXPECT_EQ(m.description, "game");
    EXPECT_EQ(m.externalPort, "27015");
    EXPECT_EQ(m.protocol, "UDP");
    EXPECT_EQ(m.internalClient, "10.0.0.7");
    EXPECT_EQ(m.internalPort, "27016");
}

TEST_F(Worker, AnAddToKeepTouchesTheGatewayOnlyWithASetThatTakesIt) {
    vel::test::TempFolder folder;
    const vel::SavedMappings set(folder.file("mappings.json"));
    const vel::SavedRouter saved = vel::savedRouterOf(*router);
    const PortMapInfo wanted("kept", "", 7300, "10.0.0.7", 73, 0, 0, true);

    // A set that does not read: nothing is sent, and the result says why.
    std::ofstream(set.path()) << "{ broken";
    // This run should stop before AddPortMapping and still report through portMapAdded.
    thread.add(target, wanted, set, saved);
    finish();
    ASSERT_EQ(added.count(), 1);
    auto result = added[0][0].value<VelmoraThread::Added>();
    ASSERT_TRUE(result.keeping);
    EXPECT_TRUE(result.keeping->problem);
    EXPECT_EQ(result.keeping->path, set.path());
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(gateway.countAction("AddPortMapping"), 0);

    // A set that reads: added, then saved under the router's UDN.
    std::filesystem::remove(set.path());
    thread.add(target, wanted, set, saved);
    finish();
    // The spy accumulates across runs, so the second result is at index 1.
    ASSERT_EQ(added.count(), 2);
    result = added[1][0].value<VelmoraThread::Added>();
    ASSERT_TRUE(result.keeping);
    EXPECT_FALSE(result.keeping->problem);
    // The gateway count is cumulative, so 1 means only the second run sent the record.
    EXPECT_EQ(gateway.countAction("AddPortMapping"), 1);
    const vel::SavedMappings::Contents contents = set.load();
    ASSERT_EQ(contents.entries.size(), 1u);
    EXPECT_EQ(contents.entries[0].router.udn, saved.udn);
    EXPECT_EQ(contents.entries[0].mapping.externalPort, 7300);
}

TEST_F(Worker, DeleteReportsEachRecordInOrderThenCompletes) {
    vel::Array<PortMapInfo> records;
    for (int port : {7001, 7002, 7003})
        records.append(
            PortMapInfo(("m" + std::to_string(port)).c_str(), "", port, "10.0.0.2", 80, 0, 0, true));
    thread.deleteMaps(target, records);
    records.clear(); // the thread keeps its own copy
    finish();

    ASSERT_EQ(deleted.count(), 3);
    EXPECT_EQ(deleteComplete.count(), 1);
    std::vector<std::string> seenPorts;
    // The gateway's request log keeps arrival order, which shows the deletes were sent one by one
    // in record order.
    for (const FakeGateway::Request& r : gateway.requests())
        if (r.action == "DeletePortMapping")
            seenPorts.push_back(r.arg("NewExternalPort"));
    EXPECT_EQ(seenPorts, (std::vector<std::string>{"7001", "7002", "7003"}));
    // Each portMapDeleted carries the record it was sent for, in the same 7001 to 7003 order.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(deleted[i][0].value<PortMapInfo>().externalPort, 7001 + i);
    // The gateway holds none of them: each refusal comes back with its own record.
    const auto failures = deleteComplete[0][0].value<VelmoraThread::Deleted>().failures;
    ASSERT_EQ(failures.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(failures[i].first.externalPort, 7001 + i);
        EXPECT_EQ(failures[i].second.kind, vel::UPnPFailure::fault);
    }

    deleted.clear();
    deleteComplete.clear();
    // An empty batch emits neither per-record reports nor a completion.
    thread.deleteMaps(target, vel::Array<PortMapInfo>());
    finish();
    EXPECT_EQ(deleted.count() + deleteComplete.count(), 0);
}

TEST_F(Worker, ReportsReachAnotherThreadQueued) {
    QObject receiver;
    std::vector<int> ports;
    // The receiver belongs to the test thread, so these queued lambdas run only once that thread
    // processes its events.
    QObject::connect(
        &thread, &VelmoraThread::portMapDeleted, &receiver,
        [&ports](const PortMapInfo& info) { ports.push_back(info.externalPort); },
        Qt::QueuedConnection);
    int listed = -1;
    QObject::connect(
        &thread, &VelmoraThread::portMapsExtracted, &receiver,
        [&listed](const vel::Array<PortMapInfo>& list) { listed = list.count(); }, Qt::QueuedConnection);
    // Each run's results are its own: the delete's failures arrive after the next run started.
    std::vector<std::size_t> failures;
    QObject::connect(
        &thread, &VelmoraThread::PortMapDeleteComplete, &receiver,
        [&failures](const VelmoraThread::Deleted& d) { failures.push_back(d.failures.size()); },
        Qt::QueuedConnection);

    // With DeletePortMapping failing, the delete run should end with exactly one failure.
    gateway.failAction(FakeGateway::ipPath, "DeletePortMapping");
    vel::Array<PortMapInfo> records;
    records.append(PortMapInfo("a", "", 5001, "10.0.0.2", 80, 0, 0, true));
    thread.deleteMaps(target, records);
    // The list is asked for before the delete has been awaited, and both runs are expected to
    // report.
    thread.list(target, false);
    finish();
    // The empty gateway gives a listing of 0 rows. The test waits up to 5000 ms because queued
    // reports arrive only after events are processed.
    EXPECT_TRUE(guitest::waitUntil([&] { return ports.size() == 1 && listed == 0; }, 5000));
    EXPECT_EQ(ports, std::vector<int>{5001});
    // Exactly one failure arrives, the delete's own, and the following list run adds none.
    EXPECT_EQ(failures, std::vector<std::size_t>{1});
}

} // namespace
