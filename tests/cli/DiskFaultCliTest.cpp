// SPDX-License-Identifier: MIT
// The commands that write the saved set, on a full disk and in a read-only configuration
// folder: the gateway is left as it was when the set cannot follow it, and the keeper keeps
// what the set says although it cannot write its record.
#include "CliRun.h"
#include "keep/SavedMappings.h"
#include "support/SmallDisk.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using vel::SavedMappings;
using vel::test::FakeGateway;
using vel::test::Gateway;
using vel::test::Result;
using vel::test::runCli;
using vel::test::SmallDisk;
using vel::test::with;
namespace cli = vel::cli;

namespace {

struct Fault {
    const char* name;
    std::function<bool(const SmallDisk&)> apply;
    int error;
};

const Fault faults[] = {
    {"full disk", [](const SmallDisk& disk) { return disk.fill() > 0; }, ENOSPC},
    {"read-only folder", [](const SmallDisk& disk) { return disk.readOnly(); }, EROFS},
};

// The configuration folder on a small disk of its own, with one kept mapping saved already
// (so the folder, the set and its lock exist, as for any user who kept something before).
struct ConfigOnSmallDisk {
    SmallDisk disk{64 * 1024};
    std::unique_ptr<Gateway> gw;
    std::string path;

    bool ready() {
        if (!disk.why().empty())
            return false;
        setenv("XDG_CONFIG_HOME", disk.path().c_str(), 1);
        gw = std::make_unique<Gateway>(); // after the mount namespace: its thread shares it
        path = SavedMappings::defaultPath();
        Result first = runCli(with(gw->url(), {"add", "tcp", "8080", "80", "--keep"}));
        EXPECT_EQ(first.code, 0) << first.err;
        return first.code == 0;
    }
    int held(const std::string& port) const {
        int n = 0;
        for (const auto& m : gw->mappings(FakeGateway::ipPath))
            n += m.externalPort == port;
        return n;
    }
};

// Expects the change that makes `add --keep` take the lock and check the set can be written
// before it asks the gateway: the user asked for a kept mapping, and an unkept one is not it.
TEST(CliDiskFaults, AddKeepAddsNothingWhenTheSetCannotBeWritten) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ConfigOnSmallDisk config;
        if (!config.disk.why().empty())
            GTEST_SKIP() << config.disk.why();
        ASSERT_TRUE(config.ready());
        const std::string before = vel::test::fileText(config.path);
        ASSERT_TRUE(fault.apply(config.disk));
        config.gw->clearRequests();

        Result r = runCli(with(config.gw->url(), {"add", "tcp", "8081", "81", "--keep"}));
        EXPECT_EQ(r.code, cli::exitSavedSet) << r.err;
        EXPECT_NE(r.err.find(std::strerror(fault.error)), std::string::npos) << r.err;
        EXPECT_EQ(config.gw->countAction("AddPortMapping"), 0);
        EXPECT_EQ(config.held("8081"), 0);
        EXPECT_EQ(vel::test::fileText(config.path), before);
    }
}

// The mirror of the above for `forget`: deleting the mapping from the gateway while the set
// still keeps it would have the keeper put it back at its next check.
TEST(CliDiskFaults, ForgetDeletesNothingWhenTheSetCannotBeWritten) {
    ConfigOnSmallDisk config;
    if (!config.disk.why().empty())
        GTEST_SKIP() << config.disk.why();
    ASSERT_TRUE(config.ready());
    const std::string before = vel::test::fileText(config.path);
    ASSERT_TRUE(faults[1].apply(config.disk));

    Result r = runCli({"forget", "tcp", "8080"});
    EXPECT_EQ(r.code, cli::exitSavedSet) << r.err;
    EXPECT_NE(r.err.find(std::strerror(EROFS)), std::string::npos) << r.err;
    EXPECT_EQ(config.held("8080"), 1) << r.err;
    EXPECT_EQ(vel::test::fileText(config.path), before);
}

// keep --once where nothing can be written: it reads the set and keeps it, and says why the
// record of what it added cannot be written.
TEST(CliDiskFaults, KeepOnceKeepsTheSetItCanReadAndSaysWhatItCannotWrite) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ConfigOnSmallDisk config;
        if (!config.disk.why().empty())
            GTEST_SKIP() << config.disk.why();
        ASSERT_TRUE(config.ready());
        // Edited in the window meanwhile: the add that follows is a new one for the record.
        ASSERT_FALSE(SavedMappings(config.path).update([](std::vector<vel::SavedMapping>& entries) {
            entries.at(0).mapping.description = "edited";
            return true;
        }));
        ASSERT_TRUE(fault.apply(config.disk));
        config.gw->removeMapping(FakeGateway::ipPath, "8080");

        Result r = runCli({"keep", "--once"});
        EXPECT_EQ(config.held("8080"), 1) << r.err;
        EXPECT_NE(r.out.find("1 added"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("cannot write the record of added mappings"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::strerror(fault.error)), std::string::npos) << r.err;
    }
}

} // namespace
