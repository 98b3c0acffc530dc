// SPDX-License-Identifier: MIT
// Saved entries against a router's listing: which rows are saved ones, which entries are
// missing and which ports another host holds.
#include "keep/SavedListing.h"

#include <gtest/gtest.h>

namespace {

using vel::PortMapping;
using vel::SavedMapping;

PortMapping mapping(int port, const std::string& host, int protocol = PortMapping::tcp,
                    const std::string& remote = "") {
    PortMapping m;
    m.externalPort = port;
    m.internalPort = port;
    m.internalClient = host;
    m.protocol = protocol;
    m.remoteHost = remote;
    return m;
}

SavedMapping saved(const PortMapping& m, bool enabled = true) {
    SavedMapping e;
    e.router.udn = "uuid:r";
    e.mapping = m;
    e.mapping.enabled = enabled;
    return e;
}

TEST(SavedListing, SortsEachEntryAndMarksTheRowsThatAreSavedOnes) {
    const std::vector<SavedMapping> entries = {
        saved(mapping(7000, "")),                              // 0: this computer, listed
        saved(mapping(7001, "10.0.0.7")),                      // 1: a fixed host, listed
        saved(mapping(7002, "")),                              // 2: listed for another host
        saved(mapping(7003, "")),                              // 3: missing
        saved(mapping(7004, ""), false),                       // 4: missing, but not to keep
        saved(mapping(7005, "", PortMapping::udp)),            // 5: only its TCP twin is listed
        saved(mapping(7006, "", PortMapping::tcp, "1.2.3.4")), // 6: listed for any remote host only
    };
    const std::vector<PortMapping> listed = {
        mapping(7000, "192.168.1.5"), mapping(7001, "10.0.0.7"),    mapping(7002, "192.168.1.9"),
        mapping(7005, "192.168.1.5"), mapping(7006, "192.168.1.5"), mapping(9999, "192.168.1.5"),
    };
    const vel::SavedListing result = vel::compareWithListing(entries, listed, "192.168.1.5");
    EXPECT_EQ(result.savedAt, (std::vector<int>{0, 1, -1, -1, -1, -1}));
    EXPECT_EQ(result.missing, (std::vector<std::size_t>{3, 5, 6}));
    EXPECT_EQ(result.heldByOther, (std::vector<std::size_t>{2}));

    // Without a known local address any host counts as this computer's.
    const vel::SavedListing unknown = vel::compareWithListing(entries, listed, "");
    EXPECT_EQ(unknown.savedAt, (std::vector<int>{0, 1, 2, -1, -1, -1}));
    EXPECT_TRUE(unknown.heldByOther.empty());
}

TEST(SavedListing, ARowForThisComputerIsSavedForThisComputer) {
    const vel::SavedRouter router{"uuid:r", "Home", "http://192.168.1.1:5000/rootDesc.xml"};
    EXPECT_TRUE(vel::savedEntryFor(router, mapping(80, "192.168.1.5"), "192.168.1.5").thisComputer());
    const SavedMapping fixed = vel::savedEntryFor(router, mapping(80, "192.168.1.9"), "192.168.1.5");
    EXPECT_EQ(fixed.mapping.internalClient, "192.168.1.9");
    EXPECT_EQ(fixed.router, router);
    EXPECT_EQ(vel::savedEntryFor(router, mapping(80, "192.168.1.9"), "").mapping.internalClient,
              "192.168.1.9");
}

} // namespace
