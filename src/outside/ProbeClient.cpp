// SPDX-License-Identifier: MIT
#include "outside/ProbeClient.h"

#include "base/Exceptions.h"
#include "http/HttpClient.h"
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {

// A value outside the four enumerators falls through the switch to "filtered".
const char* outsideVerdictName(OutsideVerdict verdict) {
    switch (verdict) {
    case OutsideVerdict::reachable:
        return "reachable";
    case OutsideVerdict::forwardedClosed:
        return "forwarded, closed";
    case OutsideVerdict::filtered:
        return "filtered";
    case OutsideVerdict::unconfirmed:
        return "unconfirmed";
    }
    return "filtered";
}

std::string OutsideCheck::text() const {
    std::string port = std::to_string(target.internalPort);
    // `here` goes only into the reachable and filtered sentences; it stays empty when another
    // program already held the internal port.
    std::string here =
        listenedHere ? " (nothing listens on port " + port + ", so Velmora listened there for the test)" : "";
    switch (verdict) {
    case OutsideVerdict::reachable:
        return "reachable from the internet" + here +
               (listenedHere ? "; start the program that serves it" : "");
    case OutsideVerdict::forwardedClosed:
        return "forwarded, but nothing listening: start the program that serves port " + port +
               ", or make it listen on that port";
    case OutsideVerdict::filtered:
        return "filtered: nothing came through" + here +
               "; check the mapping on the router and this computer's firewall; behind another NAT (the "
               "provider's) no mapping on this router can help";
    case OutsideVerdict::unconfirmed:
        return "datagram sent, but the program on port " + port +
               " took it: whether it arrived cannot be seen here; stop that program for a sure test";
    }
    return {};
}

bool OutsideReport::allReachable() const {
    // A failed report is never all reachable; a successful one with no checks is, since all_of
    // holds for an empty range.
    return ok && std::all_of(checks.begin(), checks.end(),
                             [](const OutsideCheck& c) { return c.verdict == OutsideVerdict::reachable; });
}

namespace {

// A socket on [::]:port (IPv4 too) or, without IPv6, on 0.0.0.0:port; -1 when the port is taken.
int listenOn(ProbeProtocol protocol, int port) {
    // IPv6 is tried first with IPV6_V6ONLY off, so one socket takes IPv4 as well; where IPv6
    // cannot be made or bound, AF_INET is tried. Non-blocking sockets let drain's accept and recv
    // return at once when nothing waits.
    bool udp = protocol == ProbeProtocol::udp;
    for (int family : {AF_INET6, AF_INET}) {
        int fd = ::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        int on = 1;
        // For TCP, SO_REUSEADDR lets the port be bound again while earlier connections on it
        // linger in the kernel.
        if (!udp)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rc;
        if (family == AF_INET6) {
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<unsigned short>(port));
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<unsigned short>(port));
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        int error = rc == 0 ? 0 : errno;
        if (rc == 0 && !udp && ::listen(fd, 16) != 0)
            error = errno;
        if (error == 0)
            return fd;
        ::close(fd);
        // EADDRINUSE means another program holds the port, so the IPv4 attempt is skipped; any
        // other failure on IPv6 still goes on to IPv4.
        if (error == EADDRINUSE)
            return -1;
    }
    return -1;
}

struct Listener {
    int fd = -1;
    bool arrived = false;
};

// Takes what reached a listener: connections are accepted and closed, datagrams read for the token.
void drain(Listener& l, ProbeProtocol protocol, const std::string& token, int waitMs) {
    if (l.fd < 0)
        return;
    // Each pass first takes everything already queued and then waits for more until `end`; with
    // waitMs 0 it only empties the queue. It stops as soon as something has arrived.
    std::int64_t end = currentTimeMillis() + waitMs;
    for (;;) {
        if (protocol == ProbeProtocol::tcp) {
            int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                l.arrived = true;
                continue;
            }
        } else {
            char buf[512];
            ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n >= 0) {
                // A datagram counts only when its bytes equal the token exactly; any other is read
                // and dropped, and one over 512 bytes is cut short, so it cannot match.
                if (std::string(buf, static_cast<std::size_t>(n)) == token)
                    l.arrived = true;
                continue;
            }
        }
        int left = static_cast<int>(end - currentTimeMillis());
        if (l.arrived || left <= 0 || !waitReadable(l.fd, left))
            return;
    }
}

} // namespace

ProbeClient::ProbeClient(std::string url, std::string secret)
    : url_(std::move(url)), secret_(std::move(secret)) {
    std::size_t scheme = url_.find("://");
    std::size_t path = url_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos)
        url_ += "/probe";
    else if (path == url_.size() - 1)
        url_ += "probe";
}

OutsideReport ProbeClient::test(const std::vector<OutsideTarget>& targets) const {
    OutsideReport report;
    // The check comes before any listener opens, so nothing needs closing on this return.
    if (url_.rfind("http://", 0) != 0) {
        report.error = "the probe server's URL must begin with http://";
        return report;
    }
    // No target still makes one request: it tells the address the internet sees.
    for (std::size_t from = 0; from < targets.size() || (from == 0 && targets.empty());
         from += ProbeRequest::maxPorts) {
        // Targets go out in slices of ProbeRequest::maxPorts; with a limit of 10, 25 targets make
        // requests for 0–9, 10–19 and 20–24, each with a fresh token.
        std::size_t to = std::min(targets.size(), from + ProbeRequest::maxPorts);
        ProbeRequest request;
        request.token = ProbeRequest::newToken();
        std::vector<Listener> listeners(to - from);
        for (std::size_t i = from; i < to; ++i) {
            ProbePort p{targets[i].protocol, targets[i].externalPort};
            // Targets on the same protocol and external port share one request entry, since a
            // request naming a port twice is refused; each target still gets its own listener and
            // its own check.
            if (std::find(request.ports.begin(), request.ports.end(), p) == request.ports.end())
                request.ports.push_back(p);
            // Listeners open before the post so the server's connections and datagrams find them;
            // -1 marks a port another program holds.
            listeners[i - from].fd = listenOn(targets[i].protocol, targets[i].internalPort);
        }
        std::string body = request.json();
        HttpClient http;
        http.timeoutSeconds = timeoutSeconds;
        http.keepAlive = false;
        http.followRedirects = false;
        http.setHeader("Content-Type", "application/json");
        if (!secret_.empty())
            http.setHeader("Authorization", ("Bearer " + secret_).c_str());
        Array<char> out;
        // Counted before the post, so a request that then fails is counted too.
        ++report.requestsSent;
        std::string failure;
        try {
            http.post(url_.c_str(), body.data(), static_cast<int>(body.size()), &out);
        } catch (HttpClient::BadResponseException&) {
            std::string why = ProbeReply::errorOf(std::string_view(out.count() ? &out[0] : "", out.count()));
            failure = "the probe server refused the test (HTTP " + std::to_string(http.response().status()) +
                      ")" + (why.empty() ? "" : ": " + why);
        } catch (TimeoutException&) {
            failure = "the probe server did not answer in time";
        } catch (UnknownHostException&) {
            failure = "the probe server's name does not resolve";
        } catch (SocketException& e) {
            failure = std::string("the probe server could not be reached: ") + std::strerror(e.code());
        } catch (Exception&) {
            failure = "the probe server could not be reached or gave no usable answer";
        }
        std::optional<ProbeReply> reply;
        if (failure.empty()) {
            std::string why;
            reply = ProbeReply::parse(std::string_view(out.count() ? &out[0] : "", out.count()), why);
            if (!reply)
                failure = why;
        }
        // Any failure ends the whole test: this slice's listeners are closed and checks of earlier
        // slices dropped, so ok stays false with only `error` set.
        if (!failure.empty()) {
            for (Listener& l : listeners)
                if (l.fd >= 0)
                    ::close(l.fd);
            report.error = failure;
            report.checks.clear();
            return report;
        }
        // Each slice's reply overwrites the address, so the one from the last request is kept.
        report.address = reply->address;
        for (std::size_t i = from; i < to; ++i) {
            const OutsideTarget& t = targets[i];
            Listener& l = listeners[i - from];
            OutsideCheck check;
            check.target = t;
            check.listenedHere = l.fd >= 0;
            auto found =
                std::find_if(reply->results.begin(), reply->results.end(), [&](const ProbeResult& r) {
                    return r.port == ProbePort{t.protocol, t.externalPort};
                });
            // A target the reply does not cover fails the whole test just as a failed request
            // does.
            if (found == reply->results.end()) {
                report.error = "the probe server left out " + std::string(probeProtocolName(t.protocol)) +
                               " " + std::to_string(t.externalPort);
                for (Listener& x : listeners)
                    if (x.fd >= 0)
                        ::close(x.fd);
                report.checks.clear();
                return report;
            }
            check.seen = found->outcome;
            // The datagram left before the answer: a short grace covers a slow last hop.
            drain(l, t.protocol, request.token,
                  t.protocol == ProbeProtocol::udp && found->outcome == ProbeOutcome::sent ? 200 : 0);
            // For TCP the verdict rests on the server's outcome alone; the drain above only
            // accepts and closes connections already queued. For UDP the server's "closed" comes
            // first, then the token, then whether this client held the port.
            if (t.protocol == ProbeProtocol::tcp) {
                check.verdict = check.seen == ProbeOutcome::open     ? OutsideVerdict::reachable
                                : check.seen == ProbeOutcome::closed ? OutsideVerdict::forwardedClosed
                                                                     : OutsideVerdict::filtered;
            } else if (check.seen == ProbeOutcome::closed) {
                check.verdict = OutsideVerdict::forwardedClosed;
            } else if (l.arrived) {
                check.verdict = OutsideVerdict::reachable;
            } else {
                // With our own listener there and no token, nothing came through; when another
                // program holds the port it may have taken the datagram, so nothing can be told.
                check.verdict = check.listenedHere ? OutsideVerdict::filtered : OutsideVerdict::unconfirmed;
            }
            report.checks.push_back(check);
        }
        // Closing after each slice frees the internal ports for a later slice that needs them
        // again.
        for (Listener& l : listeners)
            if (l.fd >= 0)
                ::close(l.fd);
    }
    // Set only when every slice succeeded; with no targets the report carries just the address.
    report.ok = true;
    return report;
}

OutsideReport testMappingsFromOutside(const std::string& url, const std::vector<OutsideTarget>& targets,
                                      const std::string& secret) {
    // A client with the default timeout runs one test and is discarded.
    return ProbeClient(url, secret).test(targets);
}

} // namespace vel
