// SPDX-License-Identifier: MIT
// The window with a PCP gateway at the default route and with IPv6 pinholes: the gateway in the
// router box, adding and deleting through it, a refusal's reason, and a pinhole opened and closed
// through a UPnP router's IPv6 firewall service. The test's own network namespace gets a default
// route to a loopback address, where a small PCP responder of this file answers.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "Pinholedlg.h"
#include "Velmora.h"
#include "keep/HeldRecord.h"
#include "keep/SavedMappings.h"
#include "pcp/PortControl.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "upnp/UPnPFailure.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::HeldEntry;
using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;

// Bounds every wait for the window to settle in both cases below.
constexpr int searchWaitMs = 30000;
// The default gateway of the test's namespace: a loopback address, so the probe reaches this file.
constexpr const char* gatewayAddress = "127.0.0.2";
// The service type and control path the fake router serves its IPv6 firewall on, so the hook below
// can tell its requests from those of the connection service.
constexpr const char* firewallType = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
constexpr const char* firewallPath = "/ctl/IP6FCtl";
// The address comes from the documentation range and is put on lo only in the test's own
// namespace.
constexpr const char* thisComputerV6 = "2001:db8:77::2";

// The table's column order as View::row reads it, from ColName through ColInternalPort.
enum Column { ColName, ColProtocol, ColExternalPort, ColInternalHost, ColInternalPort };

// Routes and addresses are changed only in a namespace of the test's own, never on the machine:
// there loopback is the only interface.
bool privateNamespace() {
    // The list ends with an entry whose if_index is 0, which the loop below stops at; a failed
    // call counts as not private.
    struct if_nameindex* names = ::if_nameindex();
    if (!names)
        return false;
    // Any interface named other than "lo" turns this false, so a machine with real interfaces
    // never has its routes touched.
    bool onlyLoopback = true;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        onlyLoopback = onlyLoopback && std::strcmp(n->if_name, "lo") == 0;
    // Every path that got a list frees it before returning.
    if_freenameindex(names);
    return onlyLoopback;
}

bool run(const std::string& command) {
    // Only an exit status of 0 counts; stderr is discarded so failed ip commands print nothing,
    // and callers report failure through their own messages.
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// A PCP server (with NAT-PMP's external address opcode, as most gateways answer both) on
// 127.0.0.2:5351: it grants every MAP as asked, or refuses with a chosen result code, and keeps
// the MAP requests it received.
class PcpResponder {
public:
    // One MAP request as received, taken from the request's fields (lifetime, protocol, ports and
    // nonce).
    struct Map {
        std::uint32_t lifetime = 0;
        int protocol = 0;
        int internalPort = 0;
        int externalPort = 0;
        // Twelve nonce bytes, each written as two lower-case hex digits, so a held record's nonce
        // can be compared as text.
        std::string nonce; // 24 hex digits
    };

    PcpResponder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5351);
        inet_pton(AF_INET, gatewayAddress, &a.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (bound_)
            thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before join so serve leaves its loop within one poll timeout; the socket is
    // closed only after the thread has ended.
    ~PcpResponder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Applies to the next MAP requests with a non-zero lifetime; a delete is always granted.
    void refuseWith(int result) { result_ = result; }
    // Returns a copy taken under the lock, since serve appends from its own thread.
    std::vector<Map> maps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return maps_;
    }

private:
    // Writes v big-endian, as the wire fields are laid out.
    static void put32(std::uint8_t* p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 24);
        p[1] = static_cast<std::uint8_t>(v >> 16);
        p[2] = static_cast<std::uint8_t>(v >> 8);
        p[3] = static_cast<std::uint8_t>(v);
    }
    static std::uint32_t get32(const std::uint8_t* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
    // Seconds since the start, as a gateway's epoch counts them.
    std::uint32_t epoch() const {
        // Starts at 1000 and grows by whole seconds from construction, so the epoch in each answer
        // never goes down.
        return 1000 + static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::steady_clock::now() - start_)
                                                     .count());
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout lets the loop see stop_ soon; a timeout or error simply polls
            // again.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            // One buffer per datagram; a datagram longer than this is cut at its size.
            std::uint8_t in[1100];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            // On a failed receive n is negative, no branch matches, out stays empty and nothing is
            // sent.
            const ssize_t n =
                ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            std::vector<std::uint8_t> out;
            if (n == 2 && in[0] == 0 && in[1] == 0) {
                // NAT-PMP: the external address.
                out.assign(12, 0);
                out[1] = 128;
                put32(&out[4], epoch());
                out[8] = 11, out[9] = 22, out[10] = 33, out[11] = 44;
            } else if (n >= 24 && in[0] == 2 && in[1] == 0) {
                // ANNOUNCE: the probe.
                out.assign(24, 0);
                // The answer keeps version 2 and sets the high bit of the opcode byte to mark a
                // response.
                out[0] = 2;
                out[1] = 0x80;
                put32(&out[8], epoch());
            } else if (n >= 60 && in[0] == 2 && in[1] == 1) {
                Map m;
                // The request's lifetime, at the same offset 4 that the answer's granted lifetime
                // is written to.
                m.lifetime = get32(&in[4]);
                m.protocol = in[36];
                // Ports are read big-endian: bytes 40 and 41 for the internal port, 42 and 43 for
                // the external one.
                m.internalPort = in[40] << 8 | in[41];
                m.externalPort = in[42] << 8 | in[43];
                // 24 digits plus the terminator; each snprintf writes two digits and a NUL that
                // the next one overwrites.
                char hex[25];
                for (int i = 0; i < 12; ++i)
                    std::snprintf(hex + 2 * i, 3, "%02x", in[24 + i]);
                m.nonce = hex;
                {
                    // The request is recorded before the answer is chosen, so refused requests are
                    // counted too.
                    std::lock_guard<std::mutex> lock(mutex_);
                    maps_.push_back(m);
                }
                // A lifetime of 0 is a delete and is answered with success whatever refuseWith
                // set.
                const int result = m.lifetime == 0 ? 0 : result_.load();
                out.assign(60, 0);
                out[0] = 2;
                out[1] = 0x81;
                out[3] = static_cast<std::uint8_t>(result);
                // A grant returns the asked lifetime unchanged, e.g. 7200 asked gives 7200
                // granted; a refusal grants 0.
                put32(&out[4], result == 0 ? m.lifetime : 0);
                put32(&out[8], epoch());
                // Copies 20 bytes back: the nonce, protocol, reserved bytes and both ports, so the
                // client can match the answer to its request.
                std::memcpy(&out[24], &in[24], 12 + 1 + 3 + 2 + 2);
                // The external address, IPv4-mapped.
                out[50] = out[51] = 0xff;
                out[52] = 11, out[53] = 22, out[54] = 33, out[55] = 44;
            }
            // Unknown requests get no answer at all; the reply goes to whatever address sent the
            // request.
            if (!out.empty())
                ::sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                         fromLength);
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    // Atomics let the test thread set stop_ and result_ while serve reads them without the mutex.
    std::atomic<bool> stop_{false};
    std::atomic<int> result_{0};
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // Mutable so the const maps() can lock it.
    mutable std::mutex mutex_;
    std::vector<Map> maps_;
    std::thread thread_;
};

// Wraps lookups by object name; a missing child fails the current case through EXPECT but still
// returns null.
struct View {
    explicit View(Velmora& w) : window(w) {}
    template <typename T> T* child(const char* name) const {
        T* found = window.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString status() const { return child<QLabel>("status")->text(); }
    QComboBox* combo() const { return child<QComboBox>("comboBox"); }
    QTableWidget* table() const { return child<QTableWidget>("table"); }
    // The Add button and the router box both enabled is taken as the window having finished its
    // current work.
    bool waitIdle() const {
        return guitest::waitUntil(
            [this] {
                return child<QPushButton>("btnAdd")->isEnabled() && child<QComboBox>("comboBox")->isEnabled();
            },
            searchWaitMs);
    }
    std::vector<std::string> row(int r) const {
        std::vector<std::string> texts;
        for (int c = ColName; c <= ColInternalPort; ++c)
            texts.push_back(table()->item(r, c) ? table()->item(r, c)->text().toStdString() : "<none>");
        return texts;
    }
    // Opens the add dialog, fills each field by simulated typing, sets the keep flag and confirms
    // with OK.
    void add(const char* name, int externalPort, const QString& host, int internalPort, bool keep) const {
        child<QPushButton>("btnAdd")->click();
        auto* dialog = window.findChild<Addportmapdlg*>();
        QTest::keyClicks(dialog->findChild<QLineEdit*>("linePortMap"), name);
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinExternalPort"), QString::number(externalPort));
        QTest::keyClicks(dialog->findChild<QLineEdit*>("lineInternalHost"), host);
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinInternalPort"), QString::number(internalPort));
        dialog->findChild<QCheckBox*>("checkKeep")->setChecked(keep);
        dialog->findChild<QPushButton*>("okButton")->click();
    }
    // Clearing first makes row r the only selected row, so the Delete button acts on it alone.
    void deleteRow(int r) const {
        table()->clearSelection();
        table()->selectRow(r);
        child<QPushButton>("btnDelete")->click();
    }
    Velmora& window;
};

// A default route to the responder, in the test's own namespace, and an empty held record. The
// namespace is the whole suite's: what a case adds to it goes again at its end, or a later case
// would find a default route (a search could then always be sent) or a gateway it never made.
struct PortControlWindow : ::testing::Test {
    // Skips rather than fails outside a private namespace; the held record is removed so every
    // case starts with nothing held.
    void SetUp() override {
        if (!privateNamespace())
            GTEST_SKIP() << "needs a network namespace of its own (run it through tools/netns-run or ctest)";
        // replace succeeds whether or not a default route already exists; routeAdded tells
        // TearDown there is one to remove.
        routeAdded = run(std::string("ip route replace default via ") + gatewayAddress + " dev lo");
        ASSERT_TRUE(routeAdded);
        // pcp is a member, built before SetUp, so its bind has already happened here.
        ASSERT_TRUE(pcp.bound());
        std::remove(heldPath.c_str());
    }
    void TearDown() override {
        // Each change is undone only if this case made it, and a failed undo fails the case rather
        // than staying silent.
        std::remove(heldPath.c_str());
        if (v6Added && !run(std::string("ip -6 addr del ") + thisComputerV6 + "/64 dev lo"))
            ADD_FAILURE() << "this computer's IPv6 address could not be taken away";
        if (routeAdded && !run(std::string("ip route del default via ") + gatewayAddress + " dev lo"))
            ADD_FAILURE() << "the default route could not be taken away";
    }
    // A stable global IPv6 address for this computer, for the rest of the case.
    bool addThisComputersV6() {
        // nodad makes the address usable at once, without waiting for duplicate detection.
        v6Added = run(std::string("ip -6 addr replace ") + thisComputerV6 + "/64 dev lo nodad");
        return v6Added;
    }

    // A load failure fails the case and returns whatever was read, usually empty.
    std::vector<HeldEntry> held() const {
        std::vector<HeldEntry> entries;
        std::string error;
        EXPECT_TRUE(vel::HeldRecord(heldPath).load(entries, error)) << error;
        return entries;
    }

    // Where the window records what it holds: beside its saved set, which the suite points at a
    // folder of its own.
    const std::string heldPath = vel::HeldRecord::pathFor(vel::SavedMappings().path());
    PcpResponder pcp;
    bool routeAdded = false;
    bool v6Added = false;
};

// With no UPnP router answering, the PCP gateway at the default route is the only entry in the
// box.
TEST_F(PortControlWindow, TheGatewayServesWhereNoUPnPRouterAnswersAndTellsWhyItRefuses) {
    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(view.combo()->count(), 1);
    EXPECT_EQ(view.combo()->currentText(), "11.22.33.44 - PCP gateway 127.0.0.2");
    EXPECT_EQ(view.status(), "Held on 11.22.33.44 - PCP gateway 127.0.0.2: 0\n"
                             "PCP gateways keep no listing: these are the port maps and IPv6 pinholes this "
                             "computer made there");
    EXPECT_EQ(view.table()->rowCount(), 0);

    // The add dialog suggests this computer's address towards the gateway.
    view.child<QPushButton>("btnAdd")->click();
    // The suggested address is read from the placeholder and reused below as the internal host, so
    // the added row must show it.
    const QString hint = window.findChild<QLineEdit*>("lineInternalHost")->placeholderText();
    ASSERT_TRUE(hint.startsWith("this computer: ")) << hint.toStdString();
    const QString local = hint.mid(QStringLiteral("this computer: ").size());
    window.findChild<Addportmapdlg*>()->findChild<QPushButton*>("cancelButton")->click();

    // A refusal is shown with the library's reason, and nothing is listed or recorded.
    pcp.refuseWith(vel::pcp::notAuthorized);
    view.add("web", 8080, local, 80, true);
    ASSERT_TRUE(view.waitIdle());
    vel::PortControlFailure refused;
    refused.kind = vel::PortControlFailure::result;
    refused.code = vel::pcp::notAuthorized;
    EXPECT_TRUE(view.status().startsWith("Port map not created: " + QString::fromStdString(refused.text())))
        << view.status().toStdString();
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_TRUE(held().empty());

    // Granted: recorded with its nonce and the keep flag, listed, and the lease explained.
    pcp.refuseWith(vel::pcp::success);
    view.add("web", 8080, local, 80, true);
    ASSERT_TRUE(view.waitIdle());
    // Two MAP requests: the refused one and the granted one.
    ASSERT_EQ(pcp.maps().size(), 2u);
    const PcpResponder::Map added = pcp.maps().back();
    // 7200 seconds is what the status text below shows as "2 h".
    EXPECT_EQ(added.lifetime, 7200u) << "the dialog asks for no lease: the default is asked";
    // 6 is TCP's IP protocol number.
    EXPECT_EQ(added.protocol, 6);
    EXPECT_EQ(added.internalPort, 80);
    EXPECT_EQ(added.externalPort, 8080);
    std::vector<HeldEntry> entries = held();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].gateway, "pcp:127.0.0.2");
    EXPECT_EQ(entries[0].via, vel::GatewayProtocol::pcp);
    EXPECT_EQ(entries[0].nonce, added.nonce);
    EXPECT_TRUE(entries[0].keep);
    EXPECT_EQ(entries[0].description, "web");
    ASSERT_EQ(view.table()->rowCount(), 1);
    EXPECT_EQ(view.row(0), (std::vector<std::string>{"web", "TCP", "8080", local.toStdString(), "80"}));
    EXPECT_TRUE(
        view.status().startsWith("PCP port maps always end: the gateway granted 2 h (2 h asked for); the "
                                 "keeper renews this one while it runs\n"
                                 "Held on 11.22.33.44 - PCP gateway 127.0.0.2: 1\n"))
        << view.status().toStdString();

    // A delete sends the mapping's own nonce with lifetime 0 and drops it from the record.
    view.deleteRow(0);
    ASSERT_TRUE(view.waitIdle());
    // The third request is the delete, carrying the granted mapping's nonce.
    ASSERT_EQ(pcp.maps().size(), 3u);
    EXPECT_EQ(pcp.maps().back().lifetime, 0u);
    EXPECT_EQ(pcp.maps().back().nonce, added.nonce);
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_FALSE(view.status().contains("not deleted")) << view.status().toStdString();
}

TEST_F(PortControlWindow, APinholeOpensAndClosesThroughTheRoutersFirewallService) {
    // The pinhole dialog fills in this computer's stable global address, so it must exist before
    // the window starts.
    ASSERT_TRUE(addThisComputersV6());
    FakeGateway gw;
    gw.setDescription(
        FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath),
                                  FakeGateway::service(firewallType, firewallPath)},
                                 "", "Home Router"));
    gw.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
    // fetch_sub returns the value before the decrement: the first AddPinhole sees 1 and is refused
    // with 606, every later one sees 0 or less and is granted UniqueID 42.
    std::atomic<int> refusals{1};
    gw.setHook([&refusals](const FakeGateway::Request& r) -> std::optional<FakeGateway::Reply> {
        // Requests to other paths fall back to the fake router's own handling.
        if (r.path != firewallPath)
            return std::nullopt;
        if (r.action == "AddPinhole" && refusals.fetch_sub(1) > 0)
            return FakeGateway::Reply{500, FakeGateway::soapFault(606)};
        if (r.action == "AddPinhole")
            return FakeGateway::Reply{
                200, FakeGateway::soapResponse(r.action, firewallType, {{"UniqueID", "42"}})};
        // Only DeletePinhole with the granted ID 42 succeeds; any other firewall action gets fault
        // 704.
        if (r.action == "DeletePinhole" && r.arg("UniqueID") == "42")
            return FakeGateway::Reply{200, FakeGateway::soapResponse(r.action, firewallType, {})};
        return FakeGateway::Reply{500, FakeGateway::soapFault(704)};
    });
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());

    Velmora window;
    View view(window);
    ASSERT_TRUE(view.waitIdle());
    // The PCP gateway comes after the UPnP router, which is chosen.
    ASSERT_EQ(view.combo()->count(), 2);
    EXPECT_EQ(view.combo()->currentIndex(), 0);
    EXPECT_EQ(view.combo()->itemText(0), "11.22.33.44 - Home Router");
    EXPECT_EQ(view.combo()->itemText(1), "11.22.33.44 - PCP gateway 127.0.0.2");

    auto* open = view.child<QAction>("actionOpenPinhole");
    // The dialog is looked up before it is opened, so the same object is reused by both calls of
    // openPinhole.
    auto* dialog = window.findChild<Pinholedlg*>();
    auto openPinhole = [&] {
        ASSERT_TRUE(open->isEnabled());
        open->trigger();
        ASSERT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->address(), thisComputerV6) << "this computer's stable global address is filled in";
        EXPECT_EQ(dialog->findChild<QLabel*>("labelVia")->text(),
                  "Opened through the IPv6 firewall service of 11.22.33.44 - Home Router");
        QTest::keyClicks(dialog->findChild<QSpinBox*>("spinPort"), "8443");
        auto* lease = dialog->findChild<QSpinBox*>("spinLease");
        // 3600 seconds appears in the status line below as "for 1 h".
        lease->setValue(3600);
        dialog->findChild<QCheckBox*>("checkKeep")->setChecked(true);
        dialog->findChild<QPushButton*>("okButton")->click();
        EXPECT_FALSE(dialog->isVisible());
    };

    // Refused: the service's own reason, and nothing listed or recorded.
    openPinhole();
    ASSERT_TRUE(view.waitIdle());
    vel::UPnPFailure refused;
    refused.kind = vel::UPnPFailure::fault;
    refused.code = 606;
    refused.description = "Error";
    refused.httpStatus = 500;
    refused.codes = vel::UPnPFailure::Codes::firewall;
    EXPECT_TRUE(
        view.status().startsWith("IPv6 pinhole not opened: " + QString::fromLatin1(refused.text().c_str())))
        << view.status().toStdString();
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_TRUE(held().empty());

    openPinhole();
    ASSERT_TRUE(view.waitIdle());
    // Both the refused and the granted AddPinhole are checked to carry the same arguments.
    ASSERT_EQ(gw.countAction("AddPinhole"), 2);
    for (const auto& request : gw.requests()) {
        if (request.action == "AddPinhole") {
            EXPECT_EQ(request.arg("InternalClient"), thisComputerV6);
            EXPECT_EQ(request.arg("InternalPort"), "8443");
            EXPECT_EQ(request.arg("Protocol"), "6");
            EXPECT_EQ(request.arg("LeaseTime"), "3600");
        }
    }
    std::vector<HeldEntry> entries = held();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, HeldEntry::Kind::pinhole);
    EXPECT_EQ(entries[0].via, vel::GatewayProtocol::upnp);
    // A UPnP pinhole is recorded under the router's UDN, unlike a PCP map, which is recorded as
    // "pcp:" plus the gateway address.
    EXPECT_EQ(entries[0].gateway, FakeGateway::udn);
    EXPECT_EQ(entries[0].uniqueId, 42);
    EXPECT_TRUE(entries[0].keep);
    EXPECT_TRUE(
        view.status().startsWith("IPv6 pinhole opened over UPnP: TCP port 8443 of 2001:db8:77::2, for 1 h\n"
                                 "The keeper renews it while it runs\n"))
        << view.status().toStdString();
    ASSERT_EQ(view.table()->rowCount(), 1);
    // The row shows the pinhole's port in both port columns and its address as the internal host.
    EXPECT_EQ(view.row(0),
              (std::vector<std::string>{"Velmora", "TCP (IPv6)", "8443", thisComputerV6, "8443"}));

    view.deleteRow(0);
    ASSERT_TRUE(view.waitIdle());
    ASSERT_EQ(gw.countAction("DeletePinhole"), 1);
    for (const auto& request : gw.requests()) {
        if (request.action == "DeletePinhole") {
            EXPECT_EQ(request.arg("UniqueID"), "42");
        }
    }
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_FALSE(view.status().contains("not closed")) << view.status().toStdString();
}

} // namespace
