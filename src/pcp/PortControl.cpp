// SPDX-License-Identifier: MIT
#include "pcp/PortControl.h"

#include "base/Translate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {

using Clock = std::chrono::steady_clock;

namespace {

// Translation context for every Message built below; it matches the context given to each
// VELMORA_TRANSLATE_NOOP in this file.
constexpr const char* context = "PortControl";

// Message templates that message() chooses between, one per shape of failure. They are raw C
// strings so that `said` can be constexpr.
struct Sentences {
    const char* codeNameReason;
    const char* code;
    const char* noServer;
    const char* timedOutAfter;
    const char* timedOut;
    const char* unreachable;
    const char* unreachableWhy;
    const char* badAnswer;
    const char* unsupported;
};

// Aggregate initialisation is positional, so these entries must stay in the same order as the
// fields of Sentences; moving one line would silently attach a text to the wrong kind of failure.
constexpr Sentences said = {
    //: %1 is PCP or NAT-PMP, %2 the result code, %3 its standard name, %4 the reason
    VELMORA_TRANSLATE_NOOP("PortControl", "%1 %2 %3: %4"),
    //: %1 is PCP or NAT-PMP, %2 a result code without a known name
    VELMORA_TRANSLATE_NOOP("PortControl", "%1 result %2"),
    VELMORA_TRANSLATE_NOOP("PortControl", "no PCP or NAT-PMP server at the gateway (port unreachable)"),
    //: %1 is a number of seconds, for example 3.75
    VELMORA_TRANSLATE_NOOP("PortControl", "no answer within %1 s"),
    VELMORA_TRANSLATE_NOOP("PortControl", "no answer in time"),
    VELMORA_TRANSLATE_NOOP("PortControl", "the gateway cannot be reached"),
    //: %1 is why, for example "no route to host"
    VELMORA_TRANSLATE_NOOP("PortControl", "the gateway cannot be reached (%1)"),
    //: %1 is what is wrong with the answer, in English
    VELMORA_TRANSLATE_NOOP("PortControl", "the gateway's answer does not fit the request: %1"),
    //: %1 is PCP or NAT-PMP, %2 what it lacks, in English
    VELMORA_TRANSLATE_NOOP("PortControl", "%1 cannot do this: %2"),
};

// Gives a short, translatable wording for the errno values listed; any other value gives nullptr,
// and message() then falls back to strerror. ECONNREFUSED is absent because socketFailure turns it
// into noServer instead.
const char* socketErrorText(int err) {
    switch (err) {
    case EHOSTUNREACH:
        return VELMORA_TRANSLATE_NOOP("PortControl", "no route to host");
    case ENETUNREACH:
        return VELMORA_TRANSLATE_NOOP("PortControl", "network unreachable");
    case ENETDOWN:
        return VELMORA_TRANSLATE_NOOP("PortControl", "network down");
    case EADDRNOTAVAIL:
        return VELMORA_TRANSLATE_NOOP("PortControl", "address not available");
    case EAFNOSUPPORT:
        return VELMORA_TRANSLATE_NOOP("PortControl", "this address family is not available");
    default:
        return nullptr;
    }
}

// Milliseconds as seconds with at most two decimals: 3750 -> "3.75", 1000 -> "1".
String secondsText(int ms) {
    char out[32];
    // Integer arithmetic truncates to hundredths. For example, 3750 becomes 3 and 750 / 10 = 75,
    // giving "3.75"; 1005 gives "1.00".
    std::snprintf(out, sizeof out, "%d.%02d", ms / 1000, (ms % 1000) / 10);
    std::string text = out;
    // Trailing zeros are stripped first and then a bare dot, so "1.50" becomes "1.5" and "2.00"
    // becomes "2." and then "2". The loop cannot empty the string, because the dot always comes
    // before the zeros.
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return String(text.c_str());
}

// On a connected UDP socket, ECONNREFUSED reports an ICMP port unreachable, which means nothing
// listens at the gateway's port. Every other errno counts as the gateway being unreachable, and
// the errno is kept so that message() can say why.
PortControlFailure socketFailure(int err, PortControlProtocol protocol) {
    PortControlFailure f;
    f.protocol = protocol;
    f.systemError = err;
    f.kind = err == ECONNREFUSED ? PortControlFailure::noServer : PortControlFailure::unreachable;
    return f;
}

PortControlFailure unsupported(PortControlProtocol protocol, const char* detail) {
    PortControlFailure f;
    f.kind = PortControlFailure::unsupported;
    f.protocol = protocol;
    f.detail = detail;
    return f;
}

PortControlFailure badAnswer(PortControlProtocol protocol, const char* detail) {
    PortControlFailure f;
    f.kind = PortControlFailure::badAnswer;
    f.protocol = protocol;
    f.detail = detail;
    return f;
}

// A result code from the server that is not success; message() looks up its name and reason
// according to the protocol.
PortControlFailure resultFailure(PortControlProtocol protocol, int code) {
    PortControlFailure f;
    f.kind = PortControlFailure::result;
    f.protocol = protocol;
    f.code = code;
    return f;
}

// The time since `since` in whole milliseconds, truncated.
int elapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Secondary questions go to a server that has just answered: two sends are enough.
constexpr int sideAttempts = 2;

} // namespace

// A UDP socket connected to the gateway's port: the kernel then drops datagrams from other
// sources and reports an ICMP port unreachable as ECONNREFUSED on the next receive.
class PortControlChannel {
public:
    // Opens nothing. open() must succeed before exchange() is used. fd_ starts at -1, so
    // destroying a channel that was never opened closes nothing.
    PortControlChannel(const IpAddress& gateway, int port) : gateway_(gateway), port_(port) {}
    ~PortControlChannel() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copies are forbidden because two objects would close the same descriptor.
    PortControlChannel(const PortControlChannel&) = delete;
    PortControlChannel& operator=(const PortControlChannel&) = delete;

    // Failures here are labelled PCP because no protocol has been chosen yet. connect() on UDP
    // sends nothing; it fixes the peer and lets the kernel pick the local address by route, which
    // getsockname then reads.
    bool open(PortControlFailure& failure) {
        fd_ = ::socket(gateway_.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd_ < 0) {
            failure = socketFailure(errno, PortControlProtocol::pcp);
            return false;
        }
        socklen_t length = 0;
        sockaddr_storage to = gateway_.toSockaddr(port_, length);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
            failure = socketFailure(errno, PortControlProtocol::pcp);
            return false;
        }
        // If getsockname or the conversion fails, open() still succeeds and local_ keeps its
        // default value.
        sockaddr_storage self{};
        socklen_t selfLength = sizeof self;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0)
            if (auto address = IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&self), selfLength))
                local_ = *address;
        return true;
    }

    // This computer's address towards the gateway (IPv4 as ::ffff:a.b.c.d).
    const IpAddress& local() const { return local_; }

    // Sends `request` by the retransmission schedule and hands every datagram from the gateway's
    // address and port to `take` until it accepts one. False with `failure` otherwise.
    using Take = std::function<bool(const std::uint8_t*, std::size_t)>;
    // Each new send doubles the wait. For example, firstWaitMs 250 with 4 attempts waits 250, 500,
    // 1000 and 2000 ms; `scheduled` ends at 3750, and message() reports "no answer within 3.75 s".
    // Zero or negative arguments are raised to 1. Each send restarts a fresh deadline.
    bool exchange(const std::vector<std::uint8_t>& request, int firstWaitMs, int attempts,
                  PortControlProtocol protocol, const Take& take, PortControlFailure& failure) {
        int wait = firstWaitMs > 0 ? firstWaitMs : 1;
        int sends = attempts > 0 ? attempts : 1;
        int scheduled = 0;
        for (int i = 0; i < sends; ++i, wait *= 2) {
            if (!sendRequest(request, protocol, failure))
                return false;
            scheduled += wait;
            auto deadline = Clock::now() + std::chrono::milliseconds(wait);
            for (;;) {
                // Rounding up keeps a remainder of 0.4 ms as 1 ms of poll, rather than 0, which
                // would end this attempt early. Once it reaches 0, the loop moves on to the next
                // send.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0)
                    break;
                pollfd p{fd_, POLLIN, 0};
                int ready = ::poll(&p, 1, static_cast<int>(left));
                // EINTR (ready is -1) falls through to `continue`, which recomputes the remaining
                // time against the same deadline.
                if (ready < 0 && errno != EINTR) {
                    failure = socketFailure(errno, protocol);
                    return false;
                }
                if (ready <= 0)
                    continue;
                // A result of 0 means a datagram was ignored. The wait continues until the same
                // deadline without resending.
                int got = receive(take);
                if (got > 0)
                    return true;
                if (got < 0) {
                    failure = socketFailure(-got, protocol);
                    return false;
                }
            }
        }
        // Reset first so that no field left over from the caller's object survives into the
        // timeout report.
        failure = {};
        failure.kind = PortControlFailure::timedOut;
        failure.protocol = protocol;
        failure.waitedMs = scheduled;
        return false;
    }

private:
    // Retries only when interrupted. MSG_NOSIGNAL keeps a failing send from raising SIGPIPE. Any
    // other errno becomes noServer or unreachable through socketFailure.
    bool sendRequest(const std::vector<std::uint8_t>& request, PortControlProtocol protocol,
                     PortControlFailure& failure) {
        for (;;) {
            if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) >= 0)
                return true;
            if (errno != EINTR)
                break;
        }
        failure = socketFailure(errno, protocol);
        return false;
    }

    // 1: `take` accepted a datagram; 0: nothing usable; -errno: the socket failed.
    int receive(const Take& take) {
        // One byte larger than the largest message. Together with MSG_TRUNC, the size check below
        // can reject anything oversized.
        std::uint8_t buffer[pcp::maxPacket + 1];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT means a datagram that vanished between poll and this call yields EAGAIN,
        // which counts as 0, instead of blocking past the deadline.
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -errno;
        // MSG_TRUNC gives the real size: a datagram larger than any message is not read cut off.
        if (static_cast<std::size_t>(n) > pcp::maxPacket)
            return 0;
        // The source is checked again even though the connected socket filters by peer. A mismatch
        // is ignored, returning 0, rather than treated as an error.
        int port = 0;
        auto source = IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLength, &port);
        if (!source || !(*source == gateway_) || port != port_)
            return 0;
        return take(buffer, static_cast<std::size_t>(n)) ? 1 : 0;
    }

    // Compared, together with port_, against the source of each received datagram.
    IpAddress gateway_;
    int port_;
    int fd_ = -1;
    // This stays at its default value until open() reads the local address successfully.
    IpAddress local_;
};

// Any value other than natPmp is named PCP.
const char* portControlProtocolName(PortControlProtocol protocol) {
    return protocol == PortControlProtocol::natPmp ? "NAT-PMP" : "PCP";
}

// The English wording of message(), as a std::string.
std::string PortControlFailure::text() const {
    return message().english().c_str();
}

// `name` fills the %1 of the templates that name the protocol. Each kind selects one template in
// `said`.
Message PortControlFailure::message() const {
    String name = portControlProtocolName(protocol);
    switch (kind) {
    case none:
        break;
    // The name and reason come from the pcp tables of the failing protocol. If either is empty,
    // the shorter "%1 result %2" form is used, such as "NAT-PMP result" followed by the number.
    case result: {
        bool natPmp = protocol == PortControlProtocol::natPmp;
        const char* codeName = natPmp ? pcp::natPmpResultName(code) : pcp::resultName(code);
        const char* reason = natPmp ? pcp::natPmpResultReason(code) : pcp::resultReason(code);
        if (*codeName && *reason)
            return Message(context, said.codeNameReason)
                .arg(name)
                .arg(code)
                .arg(String(codeName))
                .argSentence(reason);
        return Message(context, said.code).arg(name).arg(code);
    }
    case noServer:
        return {context, said.noServer};
    case timedOut:
        // waitedMs is set only by a timeout in exchange(). 0 selects the wording without a
        // duration; 3750 gives "no answer within 3.75 s".
        return waitedMs > 0 ? Message(context, said.timedOutAfter).arg(secondsText(waitedMs))
                            : Message(context, said.timedOut);
    case unreachable:
        // Order of preference: first a known errno phrase, which is translated through
        // argSentence; then strerror text, which is passed untranslated; then `detail`; and
        // finally the bare sentence.
        if (const char* why = socketErrorText(systemError))
            return Message(context, said.unreachableWhy).argSentence(why);
        if (systemError != 0)
            return Message(context, said.unreachableWhy).arg(String(std::strerror(systemError)));
        if (!detail.empty())
            return Message(context, said.unreachableWhy).arg(String(detail.c_str()));
        return {context, said.unreachable};
    case badAnswer:
        return Message(context, said.badAnswer).arg(String(detail.c_str()));
    case unsupported:
        return Message(context, said.unsupported).arg(name).arg(String(detail.c_str()));
    }
    // `none` and any value outside the listed kinds give an empty Message.
    return {};
}

// The first observation only records a baseline and returns false. After that, true means the
// server's epoch no longer fits the time passed here. The baseline always moves to the latest
// pair.
bool EpochTracker::observe(std::uint32_t epoch, Clock::time_point at) {
    if (!seen_) {
        seen_ = true;
        epoch_ = epoch;
        at_ = at;
        return false;
    }
    bool lost = false;
    // RFC 6887 8.5: backwards by more than a second, or a pace that does not fit the time that
    // passed here (1/16 slack for clock drift, 2 s for delays).
    if (static_cast<std::int64_t>(epoch) + 1 < static_cast<std::int64_t>(epoch_)) {
        lost = true;
    } else {
        double clientDelta = std::chrono::duration<double>(at - at_).count();
        double serverDelta = static_cast<double>(epoch) - static_cast<double>(epoch_);
        // Example: from 1000 to 1100 after 10 s here, 10 + 2 < 100 − 6.25, so the state is lost.
        // From 1000 to 1010 after 10 s, neither side holds. From 1000 to 999 at once, 2 < −0.94
        // and 1 < 0 are both false, so the state is kept.
        if (clientDelta + 2 < serverDelta - serverDelta / 16 ||
            serverDelta + 2 < clientDelta - clientDelta / 16)
            lost = true;
    }
    // Updated even when the state is lost, so the next comparison is made against the value after
    // the restart.
    epoch_ = epoch;
    at_ = at;
    return lost;
}

// Delegates with default Options.
PortControl::PortControl(const IpAddress& gateway) : PortControl(gateway, Options{}) {}

PortControl::PortControl(const IpAddress& gateway, const Options& options)
    : gateway_(gateway), options_(options) {}

// restartSeen_ is only ever set here, never cleared, so one lost epoch stays noted.
void PortControl::noteEpoch(std::uint32_t epoch) {
    if (epochs_.observe(epoch))
        restartSeen_ = true;
}

// Sends a PCP ANNOUNCE and decides protocol_ from the answer. Like every public call, it opens its
// own channel, which closes on return.
std::optional<PortControl::Probe> PortControl::probe(PortControlFailure& failure) {
    failure = {};
    auto started = Clock::now();
    PortControlChannel channel(gateway_, options_.port);
    if (!channel.open(failure))
        return std::nullopt;
    pcp::Response answer;
    // Only a parsable answer with the ANNOUNCE opcode ends the exchange; anything else is ignored
    // and the wait goes on.
    auto take = [&answer](const std::uint8_t* data, std::size_t size) {
        std::string why;
        pcp::Response r;
        if (!pcp::parseResponse(data, size, r, why) || r.opcode != pcp::Opcode::announce)
            return false;
        answer = r;
        return true;
    };
    if (!channel.exchange(pcp::encodeAnnounce(channel.local()), options_.firstWaitMs, options_.attempts,
                          PortControlProtocol::pcp, take, failure))
        return std::nullopt;
    Probe probe;
    // opcodeZeroSeen_ accumulates over every call on this object, not only this probe.
    opcodeZeroSeen_ = opcodeZeroSeen_ || answer.opcodeZero;
    // The answer is UNSUPP_VERSION in NAT-PMP's version. The external-address query that follows
    // also records the NAT-PMP epoch, which is why the epoch is read back from the tracker rather
    // than from `answer`.
    if (answer.result == pcp::unsuppVersion && answer.version == pcp::natPmpVersion) {
        protocol_ = PortControlProtocol::natPmp;
        probe.protocol = PortControlProtocol::natPmp;
        // The server is there; a failure to tell the address leaves it unknown.
        PortControlFailure ignored;
        probe.externalAddress = askExternal(channel, options_.attempts, ignored);
        probe.epoch = epochs_.last();
    } else if (answer.result == pcp::unsuppVersion && answer.version != pcp::pcpVersion) {
        failure = resultFailure(PortControlProtocol::pcp, answer.result);
        return std::nullopt;
    } else {
        // Any other answer in PCP's version comes from a PCP server, even one refusing ANNOUNCE.
        protocol_ = PortControlProtocol::pcp;
        probe.protocol = PortControlProtocol::pcp;
        // An UNSUPP_VERSION answer is not fed to the epoch tracker, but its epoch is still copied
        // into probe.epoch.
        if (answer.result != pcp::unsuppVersion)
            noteEpoch(answer.epoch);
        probe.epoch = answer.epoch;
        // Only on IPv4, a NAT-PMP address query is tried with two sends. A PCP-only gateway's
        // refusal makes askExternal fail, and externalAddress stays empty without failing the
        // probe.
        if (gateway_.isV4()) {
            PortControlFailure ignored;
            probe.externalAddress = askExternal(channel, sideAttempts, ignored);
        }
    }
    probe.elapsedMs = elapsedMs(started);
    probe.opcodeZero = opcodeZeroSeen_;
    return probe;
}

// Reuses the caller's channel. Two kinds of answer end the exchange: an opcode-0 NAT-PMP answer,
// and a PCP UNSUPP_VERSION refusal, which sets pcpOnly.
std::optional<IpAddress> PortControl::askExternal(PortControlChannel& channel, int attempts,
                                                  PortControlFailure& failure) {
    pcp::NatPmpResponse answer;
    bool pcpOnly = false;
    auto take = [&](const std::uint8_t* data, std::size_t size) {
        std::string why;
        pcp::NatPmpResponse r;
        // A NAT-PMP answer that parses but has another opcode falls through to the PCP check
        // below.
        if (pcp::parseNatPmpResponse(data, size, r, why))
            if (r.opcode == 0) {
                answer = r;
                opcodeZeroSeen_ = opcodeZeroSeen_ || r.opcodeZero;
                return true;
            }
        // A PCP-only server answers a NAT-PMP request with UNSUPP_VERSION in its own version.
        pcp::Response p;
        if (pcp::parseResponse(data, size, p, why) && p.version != pcp::natPmpVersion &&
            p.result == pcp::unsuppVersion) {
            pcpOnly = true;
            return true;
        }
        return false;
    };
    if (!channel.exchange(pcp::encodeNatPmpExternalAddress(), options_.firstWaitMs, attempts,
                          PortControlProtocol::natPmp, take, failure))
        return std::nullopt;
    // The PCP refusal's epoch is not recorded.
    if (pcpOnly) {
        failure =
            unsupported(PortControlProtocol::pcp,
                        "the gateway speaks only PCP, which tells the external address only with a mapping");
        return std::nullopt;
    }
    // The epoch is recorded before the result is checked, so an error answer still updates the
    // tracker.
    noteEpoch(answer.epoch);
    if (answer.result != 0) {
        failure = resultFailure(PortControlProtocol::natPmp, answer.result);
        return std::nullopt;
    }
    return IpAddress::fromV4(answer.externalAddress);
}

// Returns the server's epoch from a PCP ANNOUNCE. Any ANNOUNCE answer ends the exchange, but only
// one in PCP's version that is not UNSUPP_VERSION supplies an epoch; its result is otherwise not
// checked.
std::optional<std::uint32_t> PortControl::announce(PortControlFailure& failure) {
    failure = {};
    PortControlChannel channel(gateway_, options_.port);
    if (!channel.open(failure))
        return std::nullopt;
    std::optional<std::uint32_t> epoch;
    auto take = [&epoch](const std::uint8_t* data, std::size_t size) {
        std::string why;
        pcp::Response r;
        if (!pcp::parseResponse(data, size, r, why) || r.opcode != pcp::Opcode::announce)
            return false;
        if (r.version == pcp::pcpVersion && r.result != pcp::unsuppVersion)
            epoch = r.epoch;
        return true;
    };
    if (!channel.exchange(pcp::encodeAnnounce(channel.local()), options_.firstWaitMs, options_.attempts,
                          PortControlProtocol::pcp, take, failure))
        return std::nullopt;
    // The gateway answered, but not with a usable PCP epoch, as with a NAT-PMP server's
    // UNSUPP_VERSION.
    if (!epoch) {
        failure = unsupported(PortControlProtocol::pcp, "the gateway does not answer ANNOUNCE in PCP");
        return std::nullopt;
    }
    noteEpoch(*epoch);
    return epoch;
}

// Refuses a non-IPv4 gateway before any socket is opened, and otherwise asks with the full number
// of attempts.
std::optional<IpAddress> PortControl::externalAddress(PortControlFailure& failure) {
    failure = {};
    if (!gateway_.isV4()) {
        failure = unsupported(PortControlProtocol::natPmp, "no IPv6");
        return std::nullopt;
    }
    PortControlChannel channel(gateway_, options_.port);
    if (!channel.open(failure))
        return std::nullopt;
    return askExternal(channel, options_.attempts, failure);
}

// Any protocol_ other than natPmp goes through PCP, and mapPcp switches to NAT-PMP itself if the
// gateway answers as a NAT-PMP server.
std::optional<PortControl::Mapping> PortControl::map(const MapRequest& request, PortControlFailure& failure) {
    failure = {};
    PortControlChannel channel(gateway_, options_.port);
    if (!channel.open(failure))
        return std::nullopt;
    if (protocol_ == PortControlProtocol::natPmp)
        return mapNatPmp(channel, request, failure);
    return mapPcp(channel, request, failure);
}

std::optional<PortControl::Mapping>
PortControl::mapPcp(PortControlChannel& channel, const MapRequest& request, PortControlFailure& failure) {
    pcp::MapRequest wire;
    // A nonce given in the request is reused, as for a renewal or deletion that the server must
    // match to an existing mapping; otherwise a fresh one is drawn.
    wire.nonce = request.nonce ? *request.nonce : pcp::randomNonce();
    wire.protocol = request.ipProtocol;
    wire.internalPort = request.internalPort;
    wire.suggestedExternalPort = request.externalPort;
    // Defaults to the channel's local address, where IPv4 takes the ::ffff: form.
    wire.clientAddress = request.internalAddress ? *request.internalAddress : channel.local();
    // "Any" external address is the all-zeros address of the mapping's family.
    wire.suggestedExternalAddress = request.externalAddress     ? *request.externalAddress
                                    : wire.clientAddress.isV4() ? IpAddress::fromV4(0)
                                                                : IpAddress();
    wire.lifetime = request.lifetime;
    wire.preferFailure = request.preferFailure;

    pcp::Response answer;
    // Accepts MAP answers, or answers flagged opcodeZero; anything else is ignored and the wait
    // continues.
    auto take = [&](const std::uint8_t* data, std::size_t size) {
        std::string why;
        pcp::Response r;
        if (!pcp::parseResponse(data, size, r, why) || (r.opcode != pcp::Opcode::map && !r.opcodeZero))
            return false;
        // An answer that carries MAP data must be about this very request.
        if (r.result != pcp::unsuppVersion && r.mapData &&
            (r.nonce != wire.nonce || r.protocol != wire.protocol || r.internalPort != wire.internalPort))
            return false;
        answer = r;
        return true;
    };
    if (!channel.exchange(pcp::encodeMap(wire), options_.firstWaitMs, options_.attempts,
                          PortControlProtocol::pcp, take, failure))
        return std::nullopt;
    // The fallback reuses the same channel and records natPmp in protocol_, so later map() calls
    // go straight to NAT-PMP.
    if (answer.result == pcp::unsuppVersion) {
        if (answer.version == pcp::natPmpVersion) {
            // A NAT-PMP server: the same call goes on in its protocol.
            protocol_ = PortControlProtocol::natPmp;
            return mapNatPmp(channel, request, failure);
        }
        failure = resultFailure(PortControlProtocol::pcp, answer.result);
        return std::nullopt;
    }
    // Recorded for every answer in an understood version, before success is checked.
    noteEpoch(answer.epoch);
    if (answer.result != pcp::success) {
        failure = resultFailure(PortControlProtocol::pcp, answer.result);
        return std::nullopt;
    }
    Mapping m;
    m.protocol = PortControlProtocol::pcp;
    m.nonce = wire.nonce;
    m.ipProtocol = wire.protocol;
    m.internalAddress = wire.clientAddress;
    m.internalPort = wire.internalPort;
    m.externalPort = answer.externalPort;
    m.externalAddress = answer.externalAddress;
    m.lifetime = answer.lifetime;
    m.epoch = answer.epoch;
    // A requested or granted lifetime of 0 is a deletion, which needs no port checks.
    if (request.lifetime > 0 && answer.lifetime > 0) {
        if (m.externalPort == 0) {
            // Some gateways answer a renewal of an IPv6 pinhole with port 0: the port stays.
            if (!request.nonce || request.externalPort == 0) {
                failure = badAnswer(PortControlProtocol::pcp, "the gateway granted external port 0");
                return std::nullopt;
            }
            m.externalPort = request.externalPort;
        }
        // True only when a specific port was asked for. Asking for 40000 and getting 40001 sets
        // it; asking for 0 never does.
        m.portDiffers = request.externalPort != 0 && m.externalPort != request.externalPort;
    }
    return m;
}

// Every check below refuses before anything is sent, in this order: IPv6, another host,
// PREFER_FAILURE, then a protocol other than TCP or UDP.
std::optional<PortControl::Mapping>
PortControl::mapNatPmp(PortControlChannel& channel, const MapRequest& request, PortControlFailure& failure) {
    constexpr PortControlProtocol natPmp = PortControlProtocol::natPmp;
    if (!gateway_.isV4() || !channel.local().isV4() ||
        (request.internalAddress && !request.internalAddress->isV4())) {
        failure = unsupported(natPmp, "no IPv6");
        return std::nullopt;
    }
    // An unspecified internal address counts as this computer.
    if (request.internalAddress && !request.internalAddress->isUnspecified() &&
        !(*request.internalAddress == channel.local())) {
        failure = unsupported(natPmp, "it maps ports only for the computer that asks");
        return std::nullopt;
    }
    if (request.preferFailure) {
        failure = unsupported(natPmp, "no PREFER_FAILURE");
        return std::nullopt;
    }
    if (request.ipProtocol != pcp::ipTcp && request.ipProtocol != pcp::ipUdp) {
        failure = unsupported(natPmp, "only TCP and UDP");
        return std::nullopt;
    }
    // The answer must carry the same opcode, so a UDP answer cannot complete a TCP request.
    std::uint8_t opcode = request.ipProtocol == pcp::ipUdp ? 1 : 2;
    // RFC 6886 3.4: a deletion names external port 0.
    std::uint16_t suggested = request.lifetime == 0 ? 0 : request.externalPort;
    pcp::NatPmpResponse answer;
    auto take = [&](const std::uint8_t* data, std::size_t size) {
        std::string why;
        pcp::NatPmpResponse r;
        if (!pcp::parseNatPmpResponse(data, size, r, why) || r.opcode != opcode)
            return false;
        // A short error answer carries no port; a full one must name ours.
        if (r.internalPort != request.internalPort && !(r.result != 0 && r.internalPort == 0))
            return false;
        answer = r;
        return true;
    };
    if (!channel.exchange(
            pcp::encodeNatPmpMap(request.ipProtocol, request.internalPort, suggested, request.lifetime),
            options_.firstWaitMs, options_.attempts, natPmp, take, failure))
        return std::nullopt;
    // Recorded before the result is checked, as in askExternal.
    noteEpoch(answer.epoch);
    if (answer.result != 0) {
        failure = resultFailure(natPmp, answer.result);
        return std::nullopt;
    }
    Mapping m;
    m.protocol = natPmp;
    m.ipProtocol = request.ipProtocol;
    m.internalAddress = channel.local();
    m.internalPort = request.internalPort;
    m.externalPort = answer.externalPort;
    m.lifetime = answer.lifetime;
    m.epoch = answer.epoch;
    // Only a granted mapping asks for the external address, with two sends. If that query fails,
    // the mapping is still returned, without an address.
    if (request.lifetime > 0 && answer.lifetime > 0) {
        if (m.externalPort == 0) {
            failure = badAnswer(natPmp, "the gateway granted external port 0");
            return std::nullopt;
        }
        m.portDiffers = request.externalPort != 0 && m.externalPort != request.externalPort;
        PortControlFailure ignored;
        if (auto external = askExternal(channel, sideAttempts, ignored))
            m.externalAddress = *external;
    }
    return m;
}

// Builds a deletion with lifetime 0 from a stored mapping. It follows mapping.protocol rather than
// protocol_.
bool PortControl::unmap(const Mapping& mapping, PortControlFailure& failure) {
    failure = {};
    PortControlChannel channel(gateway_, options_.port);
    if (!channel.open(failure))
        return false;
    MapRequest request;
    request.ipProtocol = mapping.ipProtocol;
    request.internalPort = mapping.internalPort;
    request.lifetime = 0;
    // NAT-PMP needs only the protocol and internal port; mapNatPmp sends external port 0 for a
    // deletion.
    if (mapping.protocol == PortControlProtocol::natPmp)
        return mapNatPmp(channel, request, failure).has_value();
    // PCP reuses the nonce and the external port and address, so that the server can match the
    // deletion to the mapping. An unspecified internal address lets mapPcp fall back to the
    // channel's local address.
    request.externalPort = mapping.externalPort;
    request.externalAddress = mapping.externalAddress;
    if (!mapping.internalAddress.isUnspecified())
        request.internalAddress = mapping.internalAddress;
    request.nonce = mapping.nonce;
    return mapPcp(channel, request, failure).has_value();
}

// Strict: accepts only a successful ANNOUNCE in PCP's version, such as one received unsolicited.
std::optional<std::uint32_t> parseAnnounce(const std::uint8_t* data, std::size_t size) {
    pcp::Response r;
    std::string why;
    if (!pcp::parseResponse(data, size, r, why) || r.version != pcp::pcpVersion ||
        r.opcode != pcp::Opcode::announce || r.result != pcp::success)
        return std::nullopt;
    return r.epoch;
}

// The PCP form is tried first and carries no external address. A successful NAT-PMP opcode-0
// answer carries one.
std::optional<Announcement> parseAnnouncement(const std::uint8_t* data, std::size_t size) {
    if (auto epoch = parseAnnounce(data, size))
        return Announcement{PortControlProtocol::pcp, *epoch, std::nullopt};
    pcp::NatPmpResponse r;
    std::string why;
    if (!pcp::parseNatPmpResponse(data, size, r, why) || r.opcode != 0 || r.result != 0)
        return std::nullopt;
    return Announcement{PortControlProtocol::natPmp, r.epoch, IpAddress::fromV4(r.externalAddress)};
}

namespace {

// A non-blocking UDP socket bound to `port` on every address of `family`, sharing the port with
// other listeners; -1 with `error` when it cannot be had.
int openAnnounceSocket(int family, int port, std::string& error) {
    // Non-blocking, so readOne's receive cannot block even without MSG_DONTWAIT.
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Results are ignored. These options only let this socket share the port; binding decides
    // whether it can be had.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    int bound;
    if (family == AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        if (bound == 0) {
            // The kernel is in 224.0.0.1 on every multicast interface already; joining is
            // best effort.
            ip_mreqn group{};
            // imr_ifindex is left at 0, so the kernel chooses the interface.
            group.imr_multiaddr.s_addr = htonl(0xe0000001);
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
        }
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        // IPV6_V6ONLY keeps this socket from also claiming the IPv4 port that the other socket
        // binds.
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        if (bound == 0) {
            ipv6_mreq group{};
            // ipv6mr_interface is left at 0, so the join goes to the default interface and is best
            // effort like the IPv4 join.
            inet_pton(AF_INET6, "ff02::1", &group.ipv6mr_multiaddr);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
        }
    }
    // Only a failed bind is fatal; failed group joins are not.
    if (bound != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Closes earlier sockets first. Success needs only one family to bind, and `error` is written only
// when both fail. gateway_ is the source that readOne accepts.
bool AnnounceListener::open(const IpAddress& gateway, std::string& error, int port) {
    close();
    gateway_ = gateway;
    std::string v4Error, v6Error;
    v4_ = openAnnounceSocket(AF_INET, port, v4Error);
    v6_ = openAnnounceSocket(AF_INET6, port, v6Error);
    if (v4_ < 0 && v6_ < 0) {
        error = "cannot listen on UDP port " + std::to_string(port) + " (IPv4: " + v4Error +
                "; IPv6: " + v6Error + ")";
        return false;
    }
    return true;
}

// Resetting both handles to -1 makes a second call do nothing, which lets open() call it first.
void AnnounceListener::close() {
    if (v4_ >= 0)
        ::close(v4_);
    if (v6_ >= 0)
        ::close(v6_);
    v4_ = v6_ = -1;
}

// Reads one datagram. It returns the epoch only for a valid announcement from the gateway's own
// address. Oversized datagrams, failed reads and datagrams from other sources give nullopt.
std::optional<std::uint32_t> AnnounceListener::readOne(int handle) {
    std::uint8_t buffer[pcp::maxPacket + 1];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(handle, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 || static_cast<std::size_t>(n) > pcp::maxPacket)
        return std::nullopt;
    auto source = IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLength);
    if (!source)
        return std::nullopt;
    // unverified_ is set only for a valid announcement arriving on the IPv6 socket from a
    // link-local address that is not the gateway, when the gateway address itself is not
    // link-local.
    if (!(*source == gateway_)) {
        // A gateway announces over IPv6 from its link-local address, which any host of the link
        // could send from too: only noted, for the caller to ask the gateway itself.
        if (handle == v6_ && source->isLinkLocal() && !gateway_.isLinkLocal() &&
            parseAnnouncement(buffer, static_cast<std::size_t>(n)))
            unverified_ = true;
        return std::nullopt;
    }
    auto announced = parseAnnouncement(buffer, static_cast<std::size_t>(n));
    if (!announced)
        return std::nullopt;
    // Only NAT-PMP announcements carry an address. A PCP one leaves the last known external_ in
    // place.
    if (announced->externalAddress)
        external_ = announced->externalAddress;
    return announced->epoch;
}

// Reads whatever is already queued, without waiting, and returns the epoch of the last accepted
// announcement. IPv6 is read after IPv4, so an IPv6 epoch wins when both sockets have one.
std::optional<std::uint32_t> AnnounceListener::drain() {
    std::optional<std::uint32_t> last;
    for (int handle : {v4_, v6_}) {
        if (handle < 0)
            continue;
        // Bounded, so that a flood cannot keep the caller here.
        for (int i = 0; i < 256; ++i) {
            pollfd p{handle, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                break;
            if (auto epoch = readOne(handle))
                last = epoch;
        }
    }
    return last;
}

// Returns the first accepted epoch. It returns nullopt at the deadline, when no socket is open, or
// on a poll error. Rejected datagrams do not end the wait.
std::optional<std::uint32_t> AnnounceListener::wait(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p[2];
        nfds_t count = 0;
        for (int handle : {v4_, v6_})
            if (handle >= 0)
                p[count++] = {handle, POLLIN, 0};
        if (count == 0)
            return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped so that the last pass is a non-blocking poll. Example: wait(0) checks both
        // sockets once and returns.
        if (left < 0)
            left = 0;
        // An interrupted poll returns -1 with EINTR, so the loop below does not run and the next
        // pass recomputes the time left.
        int ready = ::poll(p, count, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        for (nfds_t i = 0; ready > 0 && i < count; ++i)
            if (p[i].revents & POLLIN)
                if (auto epoch = readOne(p[i].fd))
                    return epoch;
        // Ends after the pass that ran with no time left. Otherwise the loop polls again until the
        // deadline.
        if (left == 0)
            return std::nullopt;
    }
}

} // namespace vel
