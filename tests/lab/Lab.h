// SPDX-License-Identifier: MIT
#pragma once

#include "upnp/SearchOptions.h"
#include "upnp/UPnPRouter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::lab {

// One running gateway lab of lab.sh: a real miniupnpd between a LAN host and a WAN host,
// each in a network namespace of its own.
class Lab {
public:
    enum class Host { Gateway, Lan, Wan };

    // A mapping as the reference client lists it.
    struct Mapping {
        std::string protocol; // "TCP" or "UDP"
        int externalPort = 0;
        std::string internalClient;
        int internalPort = 0;
        std::string description;
        std::string remoteHost;
        int leaseDuration = 0;
    };

    // What the lab is started with (lab.sh up's options).
    struct Options {
        // The reference client adds "Web server" (TCP 8080 -> 80), "Secure shell"
        // (TCP 2222 -> 22) and "Game server" (UDP 27015 -> 27015) first.
        bool premadeMappings = false;
        // 2: the gateway serves the version 2 description (InternetGatewayDevice:2 with
        // WANIPConnection:2 and WANIPv6FirewallControl:1).
        int igdVersion = 1;
        // Replaces the gateway's WAN address (a /24; the WAN host takes .1 of it).
        std::string wanIP;
        // The gateway maps to any internal host, not only to the LAN's.
        bool allowAny = false;
        // NAT-PMP and PCP on (UDP 5351), PCP lifetimes from 1 s, and an epoch that starts
        // again at every start of the gateway.
        bool natPmp = false;
        // IPv6 on every host (VLAB_*_IP6 settings) and pinholes on the gateway.
        bool ipv6 = false;
        // velmora-cli's probe server and a STUN server (coturn) on the WAN host (VLAB_PROBE_URL,
        // VLAB_STUN1, VLAB_STUN2), the LAN's own traffic masqueraded, the unmapped dropped.
        bool outside = false;
        // A provider's NAT between the gateway and the WAN host (VLAB_CGNAT_IP, its outer address).
        bool cgnat = false;
    };

    // Why no lab can run from this process (not root, a tool missing, no namespaces);
    // empty when one can.
    static const std::string& unavailableReason();

    // Brings a lab up (see Options). Throws std::runtime_error when the lab cannot start.
    explicit Lab(const Options& options);
    // The same with the first four options.
    explicit Lab(bool premadeMappings, int igdVersion = 1, const std::string& wanIP = "",
                 bool allowAny = false);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // A value that lab.sh printed: VLAB_LOCATION, VLAB_EXT_IP, VLAB_LAN_IP, VLAB_WAN_IP,
    // VLAB_FRIENDLY_NAME, ...
    const std::string& setting(const std::string& key) const;
    const std::string& location() const { return setting("VLAB_LOCATION"); }
    const std::string& namespaceOf(Host host) const;

    // Runs a shell command in one of the hosts; returns what it wrote (stdout and stderr).
    std::string run(Host host, const std::string& command, int* exitStatus = nullptr) const;

    // Restarts the gateway as a router reboots: its mappings are gone, and it multicasts
    // byebye, then alive with a new BOOTID.UPNP.ORG. Throws std::runtime_error when it fails.
    void rebootGateway() const;
    // rebootGateway, and the gateway serves its description on `port` from then on, as a router
    // that moved; location() and the settings follow.
    void moveGateway(int port);

    // The gateway's mappings, read by the reference client in the LAN host.
    std::vector<Mapping> referenceListing() const;

    // Sends `payload` from the WAN host to the gateway's external address and port and waits
    // for it on `internalPort` of the LAN host (protocol 0 = TCP, 1 = UDP). Returns the empty
    // text when it arrived from the WAN host's address, else what happened instead.
    std::string reachFromWan(int protocol, int externalPort, int internalPort, int waitMs) const;
    // The same over IPv6 (a lab with ipv6), where nothing is translated: from the WAN host
    // straight to the LAN host's own address (VLAB_LAN_IP6) and `internalPort`.
    std::string reachFromWan6(int protocol, int internalPort, int waitMs) const;

private:
    std::string id_;
    std::map<std::string, std::string> settings_;
};

// Moves the calling thread into a network namespace for the scope's lifetime. Sockets keep
// the namespace they were created in; threads started meanwhile inherit it.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& name);
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

private:
    int previous_ = -1;
};

// A test with a lab (the three premade mappings included) whose LAN host the test thread is
// in: everything the test opens, and every thread it starts, lives there. Skips without a lab.
class LabTest : public ::testing::Test {
protected:
    // The gateway's description version, 1 or 2.
    virtual int igdVersion() const { return 1; }
    // The lab's options beyond the defaults (see Lab::Options).
    virtual bool premadeMappings() const { return true; }
    virtual std::string wanIP() const { return {}; }
    virtual bool allowAny() const { return false; }
    virtual bool natPmp() const { return false; }
    virtual bool ipv6() const { return false; }
    virtual bool outside() const { return false; }
    virtual bool cgnat() const { return false; }

    void SetUp() override {
        if (!Lab::unavailableReason().empty())
            GTEST_SKIP() << "gateway lab unavailable: " << Lab::unavailableReason();
        Lab::Options options;
        options.premadeMappings = premadeMappings();
        options.igdVersion = igdVersion();
        options.wanIP = wanIP();
        options.allowAny = allowAny();
        options.natPmp = natPmp();
        options.ipv6 = ipv6();
        options.outside = outside();
        options.cgnat = cgnat();
        lab_ = std::make_unique<Lab>(options);
        inLan_ = std::make_unique<NetnsScope>(lab_->namespaceOf(Lab::Host::Lan));
    }

    void TearDown() override {
        inLan_.reset();
        lab_.reset();
    }

    // A router read straight from the lab's description URL, without a search.
    std::unique_ptr<UPnPRouter> router(const SearchOptions& options = {}) const;
    // The mappings the router lists, in its order.
    static std::vector<UPnPRouter::PortMapInfo> listing(UPnPRouter& r);

    std::unique_ptr<Lab> lab_;
    std::unique_ptr<NetnsScope> inLan_;
};

} // namespace vel::lab
