// SPDX-License-Identifier: MIT
#pragma once

#include "base/Message.h"
#include "net/IpAddress.h"
#include "pcp/PcpWire.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vel {

class PortControlChannel;

// Which port control protocol a gateway speaks.
enum class PortControlProtocol { pcp, natPmp };
// "PCP" or "NAT-PMP".
const char* portControlProtocolName(PortControlProtocol protocol);

// Why a port control exchange did not succeed. kind == none after a success.
struct PortControlFailure {
    enum Kind {
        none,
        result,      // the gateway answered with a result code: see code
        noServer,    // nothing listens at the gateway's port (ICMP port unreachable)
        timedOut,    // no answer after every retransmission
        unreachable, // no route, or the socket failed: see systemError
        badAnswer,   // an answer came that contradicts the request (see detail)
        unsupported, // the gateway's protocol cannot do this (NAT-PMP and IPv6, PREFER_FAILURE, ...)
    };
    Kind kind = none;
    PortControlProtocol protocol = PortControlProtocol::pcp;
    int code = 0;        // the result code (kind == result)
    int systemError = 0; // errno (unreachable)
    int waitedMs = 0;    // how long the exchange waited in all (timedOut)
    std::string detail;  // English, for badAnswer and unsupported (and unreachable without errno)

    explicit operator bool() const { return kind != none; }
    // One line for people, English, for example
    // "PCP 12 ADDRESS_MISMATCH: this computer is behind another NAT between it and the gateway",
    // "no PCP or NAT-PMP server at the gateway (port unreachable)", "no answer within 3.75 s".
    std::string text() const;
    // The same line in parts, for a user interface that translates it (context "PortControl").
    Message message() const;
};

// Detects a gateway's restart from the epochs of its answers (RFC 6887 8.5, RFC 6886 3.6):
// the epoch went backwards, or moved too little or too much for the time that passed here.
class EpochTracker {
public:
    using Clock = std::chrono::steady_clock;
    // Records the epoch of one answer received at `at`; true when it shows that the gateway
    // lost its state since the previous answer (never for the first answer).
    bool observe(std::uint32_t epoch, Clock::time_point at = Clock::now());
    bool seen() const { return seen_; }
    std::uint32_t last() const { return epoch_; }
    void reset() { seen_ = false; }

private:
    bool seen_ = false;
    std::uint32_t epoch_ = 0;
    Clock::time_point at_{};
};

// A PCP or NAT-PMP server at one gateway address, spoken to over UDP from an ephemeral port.
// Only answers from the gateway's address and port are read, and only those that answer the
// request just sent (opcode, and for PCP MAP the nonce, protocol and internal port); anything
// else is ignored, so a spoofed answer changes nothing. Not thread-safe.
class PortControl {
public:
    struct Options {
        int port = pcp::serverPort;
        int firstWaitMs = 250; // the first retransmission wait; each one doubles it
        int attempts = 4;      // sends in all: 250 + 500 + 1000 + 2000 ms
    };

    // Which protocol the server speaks, and its external IPv4 address when it told it.
    struct Probe {
        PortControlProtocol protocol = PortControlProtocol::pcp;
        std::optional<IpAddress> externalAddress;
        std::uint32_t epoch = 0;
        int elapsedMs = 0;
        // A NAT-PMP server answered with opcode 0 instead of 128 (RFC 6886 before erratum 3618).
        bool opcodeZero = false;
    };

    // One mapping (or IPv6 pinhole) as the gateway granted it.
    struct Mapping {
        PortControlProtocol protocol = PortControlProtocol::pcp;
        pcp::Nonce nonce{}; // PCP: the nonce that made it, needed to renew and delete
        std::uint8_t ipProtocol = pcp::ipTcp;
        IpAddress internalAddress; // this computer's address in the request
        std::uint16_t internalPort = 0;
        std::uint16_t externalPort = 0; // as granted
        IpAddress externalAddress;      // as granted (NAT-PMP: the external address, when known)
        std::uint32_t lifetime = 0;     // as granted, seconds
        std::uint32_t epoch = 0;
        // The gateway granted another external port than the one suggested (also with
        // PREFER_FAILURE, which some gateways ignore).
        bool portDiffers = false;
    };

    struct MapRequest {
        std::uint8_t ipProtocol = pcp::ipTcp;
        std::uint16_t internalPort = 0;
        std::uint16_t externalPort = 0;           // suggested; 0 any
        std::optional<IpAddress> externalAddress; // suggested (PCP only)
        std::optional<IpAddress> internalAddress; // default: this computer's address towards the gateway
        std::uint32_t lifetime = 7200;
        bool preferFailure = false;      // PCP only
        std::optional<pcp::Nonce> nonce; // renewal: the nonce that made the mapping
    };

    explicit PortControl(const IpAddress& gateway);
    PortControl(const IpAddress& gateway, const Options& options);
    ~PortControl() = default;
    PortControl(const PortControl&) = delete;
    PortControl& operator=(const PortControl&) = delete;

    const IpAddress& gateway() const { return gateway_; }
    // The protocol to use; set by probe() (or by the caller, when it is known).
    PortControlProtocol protocol() const { return protocol_; }
    void setProtocol(PortControlProtocol protocol) { protocol_ = protocol; }

    // Asks with a PCP ANNOUNCE; an answer of UNSUPP_VERSION in NAT-PMP's version means a NAT-PMP
    // server, whose external address is then asked (opcode 0). A PCP server is asked for the
    // external address with NAT-PMP too, as most speak both; it stays unknown otherwise.
    // Nothing, with `failure` saying why, when no server answers: a refused port is known at once.
    std::optional<Probe> probe(PortControlFailure& failure);

    // One ANNOUNCE request, whose answer's epoch tells a restart (see restartSeen): the
    // cheapest question to a PCP server. Nothing, with `failure`, when no answer came.
    std::optional<std::uint32_t> announce(PortControlFailure& failure);

    // The external IPv4 address (NAT-PMP opcode 0; a PCP-only server cannot tell it without a
    // mapping: unsupported).
    std::optional<IpAddress> externalAddress(PortControlFailure& failure);

    // Creates or renews a mapping; over PCP a fresh random nonce unless the request names one.
    // NAT-PMP has no IPv6 and no PREFER_FAILURE: unsupported.
    std::optional<Mapping> map(const MapRequest& request, PortControlFailure& failure);

    // Deletes `mapping` (lifetime 0 with its nonce). True on success.
    bool unmap(const Mapping& mapping, PortControlFailure& failure);

    // True when the last answer's epoch showed that the gateway restarted (see EpochTracker);
    // cleared by clearRestart().
    bool restartSeen() const { return restartSeen_; }
    void clearRestart() { restartSeen_ = false; }
    EpochTracker& epochs() { return epochs_; }
    // Whether any answer so far came with opcode 0 instead of 128 (see Probe::opcodeZero).
    bool opcodeZeroSeen() const { return opcodeZeroSeen_; }

private:
    // The steps of the public calls, each over the call's own socket.
    std::optional<Mapping> mapPcp(PortControlChannel& channel, const MapRequest& request,
                                  PortControlFailure& failure);
    std::optional<Mapping> mapNatPmp(PortControlChannel& channel, const MapRequest& request,
                                     PortControlFailure& failure);
    std::optional<IpAddress> askExternal(PortControlChannel& channel, int attempts,
                                         PortControlFailure& failure);
    void noteEpoch(std::uint32_t epoch);

    IpAddress gateway_;
    Options options_;
    PortControlProtocol protocol_ = PortControlProtocol::pcp;
    EpochTracker epochs_;
    bool restartSeen_ = false;
    bool opcodeZeroSeen_ = false;
};

// Listens for a gateway's restart announcements on 224.0.0.1:5350 and ff02::1:5350: a PCP
// ANNOUNCE, or NAT-PMP's gratuitous external address answer (RFC 6886 3.2.1). Announcements
// from any address but the gateway's are dropped.
class AnnounceListener {
public:
    // Opens the sockets; false with `error` when neither family can be opened. `port` is for tests.
    bool open(const IpAddress& gateway, std::string& error, int port = pcp::announcePort);
    void close();
    // The sockets' handles, for a caller that polls them with others; -1 when closed.
    int handleV4() const { return v4_; }
    int handleV6() const { return v6_; }
    // Reads what is waiting, without blocking; the epoch of the last valid announcement from
    // the gateway, if any came.
    std::optional<std::uint32_t> drain();
    // The external address the last NAT-PMP announcement from the gateway named, once.
    std::optional<IpAddress> takeExternalAddress() { return std::exchange(external_, std::nullopt); }
    // True once since an ANNOUNCE came over IPv6 from a link-local address while the gateway is
    // known by a global one: likely the gateway itself, but not to be taken on trust. A caller
    // asks the gateway, whose answer's epoch then tells whether it restarted.
    bool takeUnverified() { return std::exchange(unverified_, false); }
    // Waits up to `ms` for one valid ANNOUNCE from the gateway.
    std::optional<std::uint32_t> wait(int ms);
    ~AnnounceListener() { close(); }

private:
    std::optional<std::uint32_t> readOne(int handle);
    IpAddress gateway_;
    int v4_ = -1;
    int v6_ = -1;
    bool unverified_ = false;
    std::optional<IpAddress> external_;
};

// Reads a datagram as an unsolicited ANNOUNCE answer (opcode ANNOUNCE with the R bit, result
// success); its epoch, or nothing.
std::optional<std::uint32_t> parseAnnounce(const std::uint8_t* data, std::size_t size);

// A gateway's announcement of its (re)start: a PCP ANNOUNCE as parseAnnounce reads it, or a
// NAT-PMP external address answer with result success (version 0, opcode 128, 12 bytes or
// more), which a NAT-PMP gateway multicasts when it starts or its address changes.
struct Announcement {
    PortControlProtocol protocol = PortControlProtocol::pcp;
    std::uint32_t epoch = 0;
    std::optional<IpAddress> externalAddress; // NAT-PMP only
};
std::optional<Announcement> parseAnnouncement(const std::uint8_t* data, std::size_t size);

} // namespace vel
