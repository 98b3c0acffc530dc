// SPDX-License-Identifier: MIT
// Keeping an add: the saved set is checked before the gateway is touched, and an add whose
// entry cannot be saved does not stay on the gateway.
#include "keep/AddedRecord.h"
#include "keep/AtomicFile.h"
#include "keep/KeptAdd.h"
#include "support/FakeGateway.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempFolder.h"
#include "upnp/UPnPDevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using vel::KeptAdd;
using vel::SavedMapping;
using vel::SavedMappings;
using vel::SavedMappingsProblem;
using vel::UPnPRouter;
using vel::test::FakeGateway;

// One connection service, so that each action is one request.
struct Gateway : FakeGateway {
    // The description lists one connection service at ipPath, so each AddPortMapping or
    // DeletePortMapping the tests count lands on that one path.
    Gateway() { setDescription(description({service(ipType, ipPath)})); }
};

// The device loads its description from the fake gateway's location, then passes to the UPnPRouter
// through release(), so the returned router owns it; init() must run before any add.
std::unique_ptr<UPnPRouter> routerFor(const FakeGateway& gw) {
    auto device = std::make_unique<vel::UPnPDevice>();
    device->load(gw.location().c_str());
    auto router = std::make_unique<UPnPRouter>(device.release());
    router->init();
    return router;
}

// Internal and external port are the same number. The UDN defaults to the fake gateway's; passing
// an empty one makes the entry the second test expects to be refused as invalid.
SavedMapping entryOf(int port, const std::string& udn = FakeGateway::udn) {
    SavedMapping e;
    e.router.udn = udn;
    e.router.friendlyName = "Fake Gateway";
    e.mapping.externalPort = port;
    e.mapping.internalPort = port;
    e.mapping.description = "kept";
    return e;
}

// The entry's mapping is copied and given internalClient 127.0.0.1. The first test later finds
// that client in the added record, while the saved entry itself carries none.
UPnPRouter::PortMapInfo wantedOf(const SavedMapping& e) {
    vel::PortMapping m = e.mapping;
    m.internalClient = "127.0.0.1";
    return m.toInfo();
}

// On success four things hold at once: no problem, a non-null added pointer and an empty
// recordError; one mapping on the gateway; one saved entry with the same key; and an added record,
// at the path pathFor derives from the set's path, with the client.
TEST(KeptAdd, SavedAndRecordedAfterTheGatewayAccepted) {
    Gateway gw;
    auto router = routerFor(gw);
    vel::test::TempFolder folder;
    const KeptAdd keeping(SavedMappings(folder.file("velmora/mappings.json")));
    const SavedMapping entry = entryOf(8080);

    KeptAdd::Outcome outcome = keeping.add(*router, wantedOf(entry), entry);
    ASSERT_FALSE(outcome.problem) << outcome.problem.text(keeping.set().path());
    ASSERT_NE(outcome.added, nullptr);
    EXPECT_EQ(outcome.recordError, "");
    EXPECT_EQ(gw.mappings(FakeGateway::ipPath).size(), 1u);
    SavedMappings::Contents now = keeping.set().load();
    ASSERT_EQ(now.entries.size(), 1u);
    EXPECT_TRUE(now.entries[0].sameKey(entry));
    std::vector<vel::AddedMapping> recorded;
    std::string error;
    ASSERT_TRUE(vel::AddedRecord(vel::AddedRecord::pathFor(keeping.set().path())).load(recorded, error)) << error;
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].internalClient, "127.0.0.1");

    // A refusal leaves the set as it was.
    gw.failAction(FakeGateway::ipPath, "AddPortMapping", -1, 718);
    // With AddPortMapping failing with 718, port 9090 yields no problem and no added pointer,
    // failure.code is 718, and the saved set still holds only the 8080 entry.
    const SavedMapping refused = entryOf(9090);
    outcome = keeping.add(*router, wantedOf(refused), refused);
    EXPECT_FALSE(outcome.problem);
    EXPECT_EQ(outcome.added, nullptr);
    EXPECT_EQ(outcome.failure.code, 718);
    EXPECT_EQ(keeping.set().load().entries.size(), 1u);
}

TEST(KeptAdd, ASetThatCannotBeKeptStopsTheAddBeforeTheGateway) {
    vel::test::TempFolder folder;
    const std::string broken = folder.file("broken.json");
    // An unterminated array, so loading this set reports a syntax problem.
    std::ofstream(broken) << "{\"mappings\": [";
    const struct {
        const char* name;
        std::string path;
        SavedMapping entry;
        SavedMappingsProblem::Kind kind;
    } cases[] = {
        {"the set is not JSON", broken, entryOf(8080), SavedMappingsProblem::syntax},
        // What would not read back is refused before the add, not after it.
        {"the entry has no UDN", folder.file("fine.json"), entryOf(8080, ""), SavedMappingsProblem::invalid},
        {"no folder can hold it", "/proc/velmora/mappings.json", entryOf(8080), SavedMappingsProblem::unwritable},
    };
    // Each case gets a fresh gateway, so countAction("AddPortMapping") == 0 shows the add stopped
    // before any request was sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway gw;
        auto router = routerFor(gw);
        const KeptAdd keeping{SavedMappings(c.path)};
        KeptAdd::Outcome outcome = keeping.add(*router, wantedOf(c.entry), c.entry);
        EXPECT_EQ(outcome.problem.kind, c.kind) << outcome.problem.text(c.path);
        EXPECT_EQ(outcome.added, nullptr);
        EXPECT_EQ(gw.countAction("AddPortMapping"), 0);
    }
}

TEST(KeptAdd, AReadOnlyFolderStopsTheAddAndALateFailureWithdrawsIt) {
    vel::test::ReadOnlyFolder folder;
    if (!folder.ready())
        GTEST_SKIP() << folder.why();
    const KeptAdd keeping(SavedMappings(folder.file("mappings.json")));
    // put returns a false-testing value on success. Seeding one entry here gives the set a stamp
    // that the first block then checks is unchanged.
    ASSERT_FALSE(SavedMappings(keeping.set()).put(entryOf(1)));
    const SavedMappings::Stamp before = keeping.set().stamp();

    // Read-only before the add: nothing is asked of the gateway.
    {
        Gateway gw;
        auto router = routerFor(gw);
        // The folder becomes read-only before the add, so the expected unwritable problem carries
        // EROFS and no request reaches the gateway.
        ASSERT_TRUE(folder.makeReadOnly()) << std::strerror(errno);
        const SavedMapping entry = entryOf(8080);
        KeptAdd::Outcome outcome = keeping.add(*router, wantedOf(entry), entry);
        EXPECT_EQ(outcome.problem.kind, SavedMappingsProblem::unwritable);
        EXPECT_EQ(outcome.problem.systemError, EROFS);
        EXPECT_EQ(gw.countAction("AddPortMapping"), 0);
        EXPECT_FALSE(keeping.set().changedSince(before));
    }
    // Read-only while the gateway adds: the add is deleted again.
    vel::test::ReadOnlyFolder late;
    const KeptAdd lateKeeping(SavedMappings(late.file("mappings.json")));
    Gateway gw;
    // The hook makes the folder read-only in the middle of the AddPortMapping request. Returning
    // nullopt lets the fake answer normally, so the gateway accepts the add while the save that
    // follows fails.
    gw.setHook([&late](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        if (r.action == "AddPortMapping")
            late.makeReadOnly();
        return std::nullopt;
    });
    auto router = routerFor(gw);
    const SavedMapping entry = entryOf(8080);
    // A save that fails after the gateway accepted leads to exactly one DeletePortMapping,
    // withdrawn set, no added pointer, and an empty mapping table.
    KeptAdd::Outcome outcome = lateKeeping.add(*router, wantedOf(entry), entry);
    EXPECT_EQ(outcome.problem.kind, SavedMappingsProblem::unwritable);
    EXPECT_TRUE(outcome.withdrawn);
    EXPECT_EQ(outcome.added, nullptr);
    EXPECT_EQ(gw.countAction("AddPortMapping"), 1);
    EXPECT_EQ(gw.countAction("DeletePortMapping"), 1);
    EXPECT_TRUE(gw.mappings(FakeGateway::ipPath).empty());
}

TEST(AtomicFile, ProbeWriteLeavesNothingBehind) {
    vel::test::TempFolder folder;
    const std::string path = folder.file("set.json");
    // A writable path gives a false-testing result and leaves the folder empty.
    EXPECT_FALSE(vel::AtomicFile::probeWrite(path, "{}"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    // A path whose parent folder does not exist gives a true-testing result.
    EXPECT_TRUE(vel::AtomicFile::probeWrite(folder.file("none/set.json"), "{}"));
}

} // namespace
