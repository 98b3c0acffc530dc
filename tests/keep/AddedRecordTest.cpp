// SPDX-License-Identifier: MIT
#include "keep/AddedRecord.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

using vel::AddedMapping;
using vel::AddedRecord;
using vel::test::TempFolder;

namespace {

AddedMapping added(int port) {
    AddedMapping a;
    a.udn = "uuid:home";
    a.protocol = port % 2;
    a.externalPort = port;
    a.internalClient = "10.0.0.2";
    a.internalPort = port;
    a.description = "kept \"" + std::to_string(port) + "\"";
    return a;
}

// A keeper and a keep --once beside it change the record at the same time: each change reads,
// edits and replaces the file under the lock, so none is lost, and no temporary file is left.
TEST(AddedRecord, ConcurrentChangesLoseNothing) {
    TempFolder dir;
    const std::string path =
        AddedRecord::pathFor(dir.file("sub/mappings.json")); // folder made on the first write
    constexpr int threads = 4, perThread = 10;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            AddedRecord record(path);
            for (int i = 0; i < perThread; ++i) {
                std::vector<AddedMapping> now;
                std::string error;
                const AddedMapping a = added(1000 + t * 100 + i);
                if (!record.update(
                        [&](std::vector<AddedMapping>& all) {
                            all.push_back(a);
                            return true;
                        },
                        now, error))
                    ++failures[t];
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures, std::vector<int>(threads, 0));

    std::vector<AddedMapping> read;
    std::string error;
    ASSERT_TRUE(AddedRecord(path).load(read, error)) << error;
    ASSERT_EQ(read.size(), static_cast<size_t>(threads * perThread));
    std::set<int> ports;
    for (const AddedMapping& a : read) {
        ports.insert(a.externalPort);
        EXPECT_EQ(a, added(a.externalPort)); // every field back as written, quotes included
    }
    EXPECT_EQ(ports.size(), read.size());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::set<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(dir.file("sub")))
        files.insert(f.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"mappings.json.added", "mappings.json.added.lock"}));
}

// A missing record is an empty one; one that cannot be read is an empty one with the reason.
TEST(AddedRecord, MissingIsEmptyAndUnreadableIsReported) {
    TempFolder dir;
    std::vector<AddedMapping> read = {added(1)};
    std::string error;
    EXPECT_TRUE(AddedRecord(dir.file("none.added")).load(read, error));
    EXPECT_TRUE(read.empty());
    read = {added(1)};
    EXPECT_FALSE(AddedRecord(dir.path()).load(read, error)); // a folder where the file should be
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(error.rfind(dir.path() + ": ", 0), 0u) << error;
}

} // namespace
