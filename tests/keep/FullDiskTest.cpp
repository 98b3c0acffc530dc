// SPDX-License-Identifier: MIT
// The saved set and the keepers' records on a full disk and in a read-only folder: every write
// fails with its reason, the old files stay as they were, no temporary file is left, and a
// keeper goes on keeping the last set it read.
#include "keep/AddedRecord.h"
#include "keep/HeldRecord.h"
#include "keep/Keeper.h"
#include "keep/SavedMappings.h"
#include "support/FakeGateway.h"
#include "support/SmallDisk.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using vel::AddedMapping;
using vel::AddedRecord;
using vel::HeldEntry;
using vel::HeldRecord;
using vel::Keeper;
using vel::KeeperSettings;
using vel::SavedMapping;
using vel::SavedMappings;
using vel::test::FakeGateway;
using vel::test::SmallDisk;
using namespace std::chrono_literals;

namespace {

SavedMapping savedEntry(const std::string& location, int port, int lease = 0) {
    SavedMapping e;
    e.router = {FakeGateway::udn, "Fake Gateway", location};
    e.mapping.externalPort = port;
    e.mapping.internalPort = port;
    e.mapping.description = "kept " + std::to_string(port);
    e.mapping.leaseDuration = lease;
    return e;
}

AddedMapping addedEntry(int port) {
    AddedMapping a;
    a.udn = FakeGateway::udn;
    a.externalPort = port;
    a.internalClient = "127.0.0.1";
    a.internalPort = port;
    a.description = "kept " + std::to_string(port);
    return a;
}

HeldEntry heldEntry(int port) {
    HeldEntry e;
    e.gateway = "pcp:10.77.0.1";
    e.via = vel::GatewayProtocol::pcp;
    e.internalClient = "10.77.0.2";
    e.internalPort = port;
    e.externalPort = port;
    e.lifetime = 7200;
    e.nonce = "00112233445566778899aabb";
    return e;
}

// A full disk or a read-only folder, and the reason every write then fails with.
struct Fault {
    const char* name;
    std::function<bool(const SmallDisk&)> apply;
    int error;
};

const Fault faults[] = {
    {"full disk", [](const SmallDisk& disk) { return disk.fill() > 0; }, ENOSPC},
    {"read-only folder", [](const SmallDisk& disk) { return disk.readOnly(); }, EROFS},
};

std::vector<std::string> temporaries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(folder))
        if (f.path().filename().string().front() == '.')
            out.push_back(f.path().filename().string());
    return out;
}

TEST(FullDisk, EveryWriteFailsWithItsReasonAndTheOldFilesStay) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        SmallDisk disk(64 * 1024);
        if (!disk.why().empty())
            GTEST_SKIP() << disk.why();
        const std::string path = disk.file("mappings.json");
        SavedMappings set(path);
        AddedRecord added(AddedRecord::pathFor(path));
        HeldRecord held(HeldRecord::pathFor(path));
        std::string error;
        std::vector<AddedMapping> now;
        auto addRecord = [&](int port) {
            return added.update(
                [port](std::vector<AddedMapping>& all) {
                    AddedRecord::put(all, addedEntry(port));
                    return true;
                },
                now, error);
        };
        for (int port = 7000; port < 7003; ++port) {
            ASSERT_FALSE(set.put(savedEntry("http://127.0.0.1:1/rootDesc.xml", port)));
            ASSERT_TRUE(addRecord(port)) << error;
            ASSERT_TRUE(held.put(heldEntry(port), error)) << error;
        }
        const std::string setBefore = vel::test::fileText(path), addedBefore = vel::test::fileText(added.path()),
                          heldBefore = vel::test::fileText(held.path());
        ASSERT_TRUE(fault.apply(disk));
        const std::string reason = std::strerror(fault.error);

        auto p = set.put(savedEntry("http://127.0.0.1:1/rootDesc.xml", 8000));
        EXPECT_TRUE(p);
        EXPECT_EQ(p.systemError, fault.error) << p.text(path);
        EXPECT_NE(p.text(path).find(reason), std::string::npos) << p.text(path);
        int removed = -1;
        EXPECT_TRUE(set.remove(savedEntry("", 7000), &removed));
        error.clear();
        EXPECT_FALSE(addRecord(8000));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        error.clear();
        EXPECT_FALSE(held.put(heldEntry(8000), error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;

        // Nothing lost, nothing half-written, nothing left behind; and what is there reads.
        EXPECT_EQ(vel::test::fileText(path), setBefore);
        EXPECT_EQ(vel::test::fileText(added.path()), addedBefore);
        EXPECT_EQ(vel::test::fileText(held.path()), heldBefore);
        EXPECT_EQ(temporaries(disk.path()), std::vector<std::string>());
        SavedMappings::Contents c = set.load();
        EXPECT_FALSE(c.problem) << c.problem.text(path);
        EXPECT_EQ(c.entries.size(), 3u);

        // With room again, the next write goes through.
        if (fault.error == EROFS)
            ASSERT_TRUE(disk.readWrite());
        else
            std::filesystem::remove(disk.file("filler"));
        EXPECT_FALSE(set.put(savedEntry("http://127.0.0.1:1/rootDesc.xml", 8000)));
        EXPECT_TRUE(addRecord(8000)) << error;
        EXPECT_TRUE(held.put(heldEntry(8000), error)) << error;
        EXPECT_EQ(set.load().entries.size(), 4u);
    }
}

// A keeper whose folder fills up or turns read-only while it runs: it says once why it cannot
// write its record, and keeps (adds, renews, re-adds after a restart) the set it last read;
// an edit that could not be saved changes nothing for it.
TEST(FullDisk, AKeeperGoesOnWithTheLastGoodSet) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        SmallDisk disk(64 * 1024); // before the gateway's thread: the mount namespace is per thread
        if (!disk.why().empty())
            GTEST_SKIP() << disk.why();
        FakeGateway gw;
        gw.setDescription(
            FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        const std::string path = disk.file("mappings.json");
        SavedMappings set(path);
        ASSERT_FALSE(set.put(savedEntry(gw.location(), 7001)));
        ASSERT_FALSE(set.put(savedEntry(gw.location(), 7002, 60)));
        // The record exists (with its lock) before the fault, as after any earlier run.
        std::vector<AddedMapping> now;
        std::string error;
        ASSERT_TRUE(AddedRecord(AddedRecord::pathFor(path))
                        .update([](std::vector<AddedMapping>&) { return true; }, now, error));

        std::vector<std::string> log;
        KeeperSettings settings;
        settings.addedRecordPath = AddedRecord::pathFor(path);
        Keeper keeper(
            settings,
            [&set](std::vector<SavedMapping>& out, std::string& why) {
                SavedMappings::Contents c = set.load();
                if (c.problem) {
                    why = c.problem.text(set.path());
                    return false;
                }
                out = std::move(c.entries);
                return true;
            },
            [&log](const vel::LogLine& line) { log.push_back(line.text); });
        keeper.setAddressProbe([](const std::string&) { return std::string("127.0.0.1"); });
        ASSERT_TRUE(fault.apply(disk));

        Keeper::TimePoint t = Keeper::Clock::now();
        ASSERT_TRUE(keeper.start(t));
        EXPECT_EQ(gw.mappings(FakeGateway::ipPath).size(), 2u);
        EXPECT_EQ(keeper.tally().added, 2);
        auto cannotWrite = [&] {
            return std::count_if(log.begin(), log.end(), [&](const std::string& l) {
                return l.rfind("cannot write the record of added mappings", 0) == 0 &&
                       l.find(std::strerror(fault.error)) != std::string::npos;
            });
        };
        EXPECT_GE(cannotWrite(), 1) << ::testing::PrintToString(log);

        // An edit that cannot be saved: the set, and so the keeper, stay as they were.
        EXPECT_TRUE(set.put(savedEntry(gw.location(), 7003)));
        EXPECT_TRUE(keeper.reload(t));
        // Renewals and a restart's re-adds go on.
        gw.clearRequests();
        t += 31s;
        keeper.runDue(t);
        EXPECT_EQ(gw.countAction("AddPortMapping"), 1) << "the lease of 7002 renewed";
        gw.removeMapping(FakeGateway::ipPath, "7001");
        gw.removeMapping(FakeGateway::ipPath, "7002");
        t += 300s;
        keeper.runDue(t);
        EXPECT_EQ(gw.mappings(FakeGateway::ipPath).size(), 2u);
        EXPECT_EQ(keeper.state(vel::keptKey(savedEntry("", 7003))), Keeper::State::unchecked);
        // Said once per failure, not once per write (renewals write nothing new here).
        EXPECT_LE(cannotWrite(), 3) << ::testing::PrintToString(log);
        keeper.stop();
    }
}

} // namespace
