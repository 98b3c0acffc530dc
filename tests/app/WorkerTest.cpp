// SPDX-License-Identifier: MIT
// VelmoraThread against a loopback gateway, without a window.

#include "GuiTest.h"
#include "VelmoraThread.h"
#include "support/FakeGateway.h"
#include "upnp/UPnPDevice.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using vel::test::FakeGateway;
using PortMapInfo = vel::UPnPRouter::PortMapInfo;

// A gateway with one WANIPConnection service, so every action is sent once.
struct Worker : ::testing::Test {
    Worker() {
        gateway.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        auto device = std::make_unique<vel::UPnPDevice>();
        device->load(gateway.location().c_str());
        router = std::make_shared<vel::UPnPRouter>(device.release());
        router->init();
        thread.setRouter(router);
    }

    void run(int operation) {
        thread.setOperation(operation);
        thread.start();
        ASSERT_TRUE(thread.wait(30000));
    }

    FakeGateway gateway;
    std::shared_ptr<vel::UPnPRouter> router;
    VelmoraThread thread{nullptr};
    QSignalSpy extracted{&thread, &VelmoraThread::portMapsExtracted};
    QSignalSpy deleted{&thread, &VelmoraThread::portMapDeleted};
    QSignalSpy deleteComplete{&thread, &VelmoraThread::PortMapDeleteComplete};
    QSignalSpy added{&thread, &VelmoraThread::portMapAdded};
};

TEST_F(Worker, OperationZeroDoesNothing) {
    run(VelmoraThread::None);
    EXPECT_EQ(extracted.count() + deleted.count() + deleteComplete.count() + added.count(), 0);
    EXPECT_EQ(gateway.countAction("GetGenericPortMappingEntry"), 0);
}

TEST_F(Worker, ListingReportsItsOwnList) {
    struct Case {
        const char* name;
        int mappings;
        bool fail;
        int expected;
    };
    for (const Case& c : {Case{"three", 3, false, 3}, Case{"all services fail", 3, true, 0}}) {
        SCOPED_TRACE(c.name);
        FakeGateway::Mapping m{"", "", "TCP", "80", "10.0.0.2", "1", "", "0"};
        for (int i = 0; i < c.mappings; ++i) {
            m.externalPort = std::to_string(8000 + i);
            m.description = "map" + std::to_string(i);
            gateway.addMapping(FakeGateway::ipPath, m);
        }
        if (c.fail)
            gateway.failAction(FakeGateway::ipPath, "GetGenericPortMappingEntry");
        extracted.clear();
        run(VelmoraThread::List);
        ASSERT_EQ(extracted.count(), 1);
        const auto list = extracted[0][0].value<vel::Array<PortMapInfo>>();
        EXPECT_EQ(list.count(), c.expected);
        if (c.expected > 0) {
            EXPECT_EQ(list[1].description, "map1");
        }
        EXPECT_EQ(deleted.count() + deleteComplete.count() + added.count(), 0);
    }
}

TEST_F(Worker, AddSendsTheRecordAndReports) {
    thread.setPortMap(PortMapInfo("game", "", 27015, "10.0.0.7", 27016, 1, 0, true));
    run(VelmoraThread::Add);
    EXPECT_EQ(added.count(), 1);
    ASSERT_EQ(gateway.mappings(FakeGateway::ipPath).size(), 1u);
    const FakeGateway::Mapping m = gateway.mappings(FakeGateway::ipPath)[0];
    EXPECT_EQ(m.description, "game");
    EXPECT_EQ(m.externalPort, "27015");
    EXPECT_EQ(m.protocol, "UDP");
    EXPECT_EQ(m.internalClient, "10.0.0.7");
    EXPECT_EQ(m.internalPort, "27016");
}

TEST_F(Worker, DeleteReportsEachRecordInOrderThenCompletes) {
    vel::Array<PortMapInfo> records;
    for (int port : {7001, 7002, 7003})
        records.append(
            PortMapInfo(("m" + std::to_string(port)).c_str(), "", port, "10.0.0.2", 80, 0, 0, true));
    thread.setDeleteList(records);
    records.clear(); // the thread keeps its own copy
    run(VelmoraThread::Delete);

    ASSERT_EQ(deleted.count(), 3);
    EXPECT_EQ(deleteComplete.count(), 1);
    std::vector<std::string> seenPorts;
    for (const FakeGateway::Request& r : gateway.requests())
        if (r.action == "DeletePortMapping")
            seenPorts.push_back(r.arg("NewExternalPort"));
    EXPECT_EQ(seenPorts, (std::vector<std::string>{"7001", "7002", "7003"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(deleted[i][0].value<PortMapInfo>().externalPort, 7001 + i);

    deleted.clear();
    deleteComplete.clear();
    thread.setDeleteList(vel::Array<PortMapInfo>());
    run(VelmoraThread::Delete);
    EXPECT_EQ(deleted.count() + deleteComplete.count(), 0);
}

TEST_F(Worker, ReportsReachAnotherThreadQueued) {
    QObject receiver;
    std::vector<int> ports;
    QObject::connect(
        &thread, &VelmoraThread::portMapDeleted, &receiver,
        [&ports](const PortMapInfo& info) { ports.push_back(info.externalPort); },
        Qt::QueuedConnection);
    int listed = -1;
    QObject::connect(
        &thread, &VelmoraThread::portMapsExtracted, &receiver,
        [&listed](const vel::Array<PortMapInfo>& list) { listed = list.count(); }, Qt::QueuedConnection);

    vel::Array<PortMapInfo> records;
    records.append(PortMapInfo("a", "", 5001, "10.0.0.2", 80, 0, 0, true));
    thread.setDeleteList(records);
    run(VelmoraThread::Delete);
    run(VelmoraThread::List);
    EXPECT_TRUE(guitest::waitUntil([&] { return ports.size() == 1 && listed == 0; }, 5000));
    EXPECT_EQ(ports, std::vector<int>{5001});
}

} // namespace
