// SPDX-License-Identifier: MIT
#include "keep/PinholeActions.h"

#include "support/FakeGateway.h"
#include "support/TempFolder.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using vel::HeldEntry;
using vel::HeldRecord;
using vel::PinholeActions;
using vel::test::FakeGateway;
using vel::test::TempFolder;

namespace {

const std::string firewallType = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

// A gateway with the firewall service that grants pinhole 7 and counts the deletions.
class PinholeGateway : public ::testing::Test {
protected:
    void SetUp() override {
        gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                                    FakeGateway::service(firewallType, "/ctl/IP6FCtl")}));
        gw.setHook([this](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
            if (r.action == "AddPinhole") {
                ++adds;
                return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, firewallType, {{"UniqueID", "7"}})};
            }
            if (r.action == "DeletePinhole") {
                ++deletes;
                if (const int code = deleteFault)
                    return FakeGateway::Reply{500, FakeGateway::soapFault(code)};
                return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, firewallType, {})};
            }
            return std::nullopt;
        });
        auto device = std::make_unique<vel::UPnPDevice>();
        device->load(gw.location().c_str());
        router = std::make_unique<vel::UPnPRouter>(device.release());
        router->init();
        target = vel::choosePinholeTarget(router.get(), std::nullopt);
        ASSERT_TRUE(target.firewall);
    }

    PinholeActions::Request request() const {
        PinholeActions::Request r;
        r.port = 8443;
        r.internalAddress = *vel::IpAddress::parse("2001:db8::1");
        r.keep = true;
        return r;
    }

    FakeGateway gw;
    std::unique_ptr<vel::UPnPRouter> router;
    vel::PinholeTarget target;
    std::atomic<int> adds{0}, deletes{0};
    std::atomic<int> deleteFault{0}; // DeletePinhole faults with this code when not 0
};

} // namespace

TEST_F(PinholeGateway, OpenRecordsTheIdAndCloseDropsIt) {
    TempFolder dir;
    PinholeActions actions(target, dir.file("mappings.json.held"));
    PinholeActions::Outcome opened = actions.open(request());
    ASSERT_TRUE(opened.ok()) << opened.upnp.text().c_str() << opened.recordError;
    ASSERT_TRUE(opened.entry);
    EXPECT_EQ(opened.entry->uniqueId, 7);
    std::vector<HeldEntry> held;
    std::string error;
    ASSERT_TRUE(HeldRecord(dir.file("mappings.json.held")).load(held, error));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].keep);
    EXPECT_EQ(held[0].gateway, target.id());

    PinholeActions::Outcome closed = actions.close(held[0]);
    EXPECT_TRUE(closed.ok());
    EXPECT_EQ(deletes, 1);
    ASSERT_TRUE(HeldRecord(dir.file("mappings.json.held")).load(held, error));
    EXPECT_TRUE(held.empty());
}

// Nothing is left open that the record cannot name: a record that does not read stops the open
// before the gateway is asked, and one that cannot be written has the pinhole closed again.
TEST_F(PinholeGateway, NothingOpenIsLeftWithoutARecord) {
    TempFolder dir;
    const std::string damaged = dir.file("damaged.held");
    std::ofstream(damaged) << "{";
    PinholeActions::Outcome refused = PinholeActions(target, damaged).open(request());
    EXPECT_FALSE(refused.recordError.empty());
    EXPECT_EQ(adds, 0);

    // /proc takes no lock file: the record reads as empty but cannot be written.
    PinholeActions::Outcome unwritten = PinholeActions(target, "/proc/velmora-test.held").open(request());
    EXPECT_FALSE(unwritten.recordError.empty());
    EXPECT_FALSE(unwritten.entry);
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(deletes, 1);
}

// A gateway that no longer holds the id (704, or 402 as miniupnpd says for an id it does not
// know, also before the lease ended) has nothing left to close: closed, and gone from the record.
// 606 may be this computer asking from another address: not closed, the record keeps it.
TEST_F(PinholeGateway, CloseCountsOnlyAGatewayThatHoldsNothingAsClosed) {
    const struct {
        int fault;
        bool closed;
    } cases[] = {{704, true}, {402, true}, {606, false}, {501, false}};
    for (const auto& c : cases) {
        TempFolder dir;
        PinholeActions actions(target, dir.file("mappings.json.held"));
        PinholeActions::Outcome opened = actions.open(request());
        ASSERT_TRUE(opened.ok()) << c.fault;
        deleteFault = c.fault;
        PinholeActions::Outcome closed = actions.close(*opened.entry);
        EXPECT_EQ(closed.ok(), c.closed) << c.fault;
        EXPECT_EQ(static_cast<bool>(closed.upnp), !c.closed) << c.fault;
        std::vector<HeldEntry> held;
        std::string error;
        ASSERT_TRUE(HeldRecord(dir.file("mappings.json.held")).load(held, error)) << error;
        EXPECT_EQ(held.size(), c.closed ? 0u : 1u) << c.fault;
    }
}
