// SPDX-License-Identifier: MIT
#include "keep/HeldRecord.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using vel::HeldEntry;
using vel::HeldRecord;
using vel::test::TempFolder;

namespace {

// Builds a kept PCP mapping with every field set, including a nonce and a description with escaped
// quotes, so a round trip through the file also exercises JSON escaping; the internal and external
// ports are both the given port.
HeldEntry pcpMapping(int port) {
    HeldEntry e;
    e.gateway = "pcp:10.77.0.1";
    e.via = vel::GatewayProtocol::pcp;
    e.protocol = 0;
    e.internalClient = "10.77.0.2";
    e.internalPort = port;
    e.externalPort = port;
    e.externalAddress = "11.22.33.44";
    e.description = "game \"server\"";
    e.lifetime = 7200;
    e.expires = 1'800'000'000;
    e.nonce = "00112233445566778899aabb";
    e.keep = true;
    return e;
}

// Starts from pcpMapping and turns it into a UPnP pinhole on the same port, so the first test can
// show that a mapping and a pinhole sharing a port stay two entries.
HeldEntry upnpPinhole(int port) {
    HeldEntry e = pcpMapping(port);
    e.kind = HeldEntry::Kind::pinhole;
    e.gateway = "uuid:gw";
    e.via = vel::GatewayProtocol::upnp;
    e.location = "http://10.77.0.1:5000/rootDesc.xml";
    e.internalClient = "2001:db8:77::2";
    e.externalAddress.clear();
    // A UPnP entry is stored without a nonce, while the "PCP without nonce" case below shows that
    // a PCP entry lacking one fails to load.
    e.nonce.clear();
    e.uniqueId = 70000; // beyond the service's 16 bits: what a gateway gave must read back
    e.keep = false;
    return e;
}

// Reads the whole file as one string, so the damaged-file test can compare it byte for byte with
// what was written.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// What add, renew and delete need comes back exactly; a mapping and a pinhole on one port are
// two entries; the file is private (a nonce lets its holder delete the mapping).
TEST(HeldRecord, KeepsWhatRenewalAndDeletionNeed) {
    TempFolder dir;
    HeldRecord record(HeldRecord::pathFor(dir.file("sub/mappings.json")));
    std::string error;
    ASSERT_TRUE(record.put(pcpMapping(8080), error)) << error;
    ASSERT_TRUE(record.put(upnpPinhole(8080), error)) << error;
    // This entry has the same key as the first put, so the third put replaces that entry rather
    // than adding a third; its expires, one hour later, is what load must return.
    HeldEntry renewed = pcpMapping(8080);
    renewed.expires += 3600;
    ASSERT_TRUE(record.put(renewed, error)) << error;

    std::vector<HeldEntry> all;
    ASSERT_TRUE(record.load(all, error)) << error;
    // After the replacement the pinhole is first and the renewed mapping second, so the expected
    // order follows the most recent put.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], upnpPinhole(8080));
    EXPECT_EQ(all[1], renewed);
    struct stat st {};
    ASSERT_EQ(::stat(record.path().c_str(), &st), 0);
    // Masking the mode with 0777 keeps only the permission bits; 0600 means only the owner can
    // read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Dropping the mapping's key leaves the pinhole on port 8080 in place, so one port's two
    // entries are removed separately.
    ASSERT_TRUE(record.drop(renewed.key(), error));
    ASSERT_TRUE(record.load(all, error));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, HeldEntry::Kind::pinhole);
}

// A record that does not read is never replaced: it may hold the only copy of a nonce.
TEST(HeldRecord, DamagedFileIsNeverOverwritten) {
    // Each case names its fault so that SCOPED_TRACE labels any failure in the loop with it.
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"not JSON", "{\"version\": 1, \"held\": ["},
        {"later version", "{\"version\": 2, \"held\": []}"},
        {"bad nonce",
         R"({"version":1,"held":[{"kind":"mapping","gateway":"pcp:10.0.0.1","via":"PCP","protocol":"TCP",
            "internalClient":"10.0.0.2","internalPort":80,"externalPort":80,"externalAddress":"","remoteHost":"",
            "description":"","lifetime":60,"expires":5,"nonce":"xyz","keep":false}]})"},
        {"PCP without nonce", R"({"version":1,"held":[{"kind":"mapping","gateway":"pcp:10.0.0.1","via":"PCP",
            "protocol":"TCP","internalClient":"10.0.0.2","internalPort":80,"externalPort":80,"externalAddress":"",
            "remoteHost":"","description":"","lifetime":60,"expires":5,"keep":false}]})"},
        {"port 0", R"({"version":1,"held":[{"kind":"mapping","gateway":"pcp:10.0.0.1","via":"NAT-PMP",
            "protocol":"UDP","internalClient":"10.0.0.2","internalPort":0,"externalPort":80,"externalAddress":"",
            "remoteHost":"","description":"","lifetime":60,"expires":5,"keep":false}]})"},
        {"unknown protocol", R"({"version":1,"held":[{"kind":"mapping","gateway":"pcp:10.0.0.1","via":"upnp",
            "protocol":"UDP","internalClient":"10.0.0.2","internalPort":1,"externalPort":80,"externalAddress":"",
            "remoteHost":"","description":"","lifetime":60,"expires":5,"keep":false}]})"},
        {"huge lifetime", R"({"version":1,"held":[{"kind":"mapping","gateway":"pcp:10.0.0.1","via":"NAT-PMP",
            "protocol":"UDP","internalClient":"10.0.0.2","internalPort":1,"externalPort":80,"externalAddress":"",
            "remoteHost":"","description":"","lifetime":18446744073709551615,"expires":5,"keep":false}]})"},
    };
    // Each case gets a fresh folder with the text written straight to the record's path. load must
    // fail with an error naming that path, put must fail as well, and the file must still hold
    // exactly the original text afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir.file("mappings.json.held");
        std::ofstream(path) << c.text;
        HeldRecord record(path);
        std::vector<HeldEntry> all;
        std::string error;
        EXPECT_FALSE(record.load(all, error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_FALSE(record.put(pcpMapping(1), error));
        EXPECT_EQ(readFile(path), c.text);
    }
}

// The file stays as the last release wrote it, both ways: its record reads, each protocol as
// the words it was written with, and what this one writes of it is the same text.
TEST(HeldRecord, ReadsAndWritesTheLastReleasesRecord) {
    // This is the exact text write produces: two-space indentation, fixed member order and a final
    // newline. Only the PCP entry has a nonce, and only the pinhole has location and uniqueId.
    const std::string text = R"({
  "version": 1,
  "held": [
    {
      "kind": "mapping",
      "gateway": "pcp:10.77.0.1",
      "via": "PCP",
      "protocol": "TCP",
      "internalClient": "10.77.0.2",
      "internalPort": 8080,
      "externalPort": 8080,
      "externalAddress": "11.22.33.44",
      "remoteHost": "",
      "description": "web",
      "lifetime": 7200,
      "expires": 1800000000,
      "nonce": "00112233445566778899aabb",
      "keep": true
    },
    {
      "kind": "mapping",
      "gateway": "pcp:10.77.0.1",
      "via": "NAT-PMP",
      "protocol": "UDP",
      "internalClient": "10.77.0.2",
      "internalPort": 5000,
      "externalPort": 5001,
      "externalAddress": "11.22.33.44",
      "remoteHost": "",
      "description": "",
      "lifetime": 3600,
      "expires": 1800000000,
      "keep": false
    },
    {
      "kind": "pinhole",
      "gateway": "uuid:gw",
      "via": "UPnP",
      "location": "http://10.77.0.1:5000/rootDesc.xml",
      "protocol": "TCP",
      "internalClient": "2001:db8:77::2",
      "internalPort": 22,
      "externalPort": 22,
      "externalAddress": "",
      "remoteHost": "",
      "description": "ssh",
      "lifetime": 86400,
      "expires": 1800000000,
      "uniqueId": 7,
      "keep": true
    }
  ]
}
)";
    std::vector<HeldEntry> entries;
    std::string error;
    // The via words "PCP", "NAT-PMP" and "UPnP" must map to the three GatewayProtocol values
    // checked below.
    ASSERT_TRUE(HeldRecord::read(text, entries, error)) << error;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].via, vel::GatewayProtocol::pcp);
    EXPECT_EQ(entries[1].via, vel::GatewayProtocol::natPmp);
    EXPECT_EQ(entries[2].via, vel::GatewayProtocol::upnp);
    // Writing the entries that were read must reproduce the input byte for byte, so member order,
    // spacing and the members left out are all part of the format.
    EXPECT_EQ(HeldRecord::write(entries), text);
}
