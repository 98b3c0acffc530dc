// SPDX-License-Identifier: MIT
#include "outside/ProbeServer.h"

#include "base/Exceptions.h"
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {

// One accepted connection, moving from reading to testing to writing. peer is the socket's
// address; target is the address tested, which is either the peer or what a trusted proxy
// forwarded. deadline bounds reading and writing only. pending counts its open Tests, and the
// Client must stay in clients_ until that reaches zero because each Test points to it.
struct ProbeServer::Client {
    enum Phase { reading, testing, writing };
    int fd = -1;
    IpAddress peer;
    IpAddress target;
    Phase phase = reading;
    std::int64_t deadline = 0;
    ProbeRequestReader reader;
    std::vector<ProbeResult> results;
    int pending = 0;
    std::string out;
    std::size_t sent = 0;
};

// One port test in flight: index selects the slot in client->results that finishTest fills, and
// deadline is when it gives up.
struct ProbeServer::Test {
    int fd = -1;
    Client* client = nullptr;
    std::size_t index = 0;
    bool udp = false;
    std::int64_t deadline = 0;
};

namespace {

// "[V6]:PORT" or "V4:PORT"; false for anything else.
bool parseListen(const std::string& text, IpAddress& address, int& port) {
    // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080". A
    // text with nothing after the colon is refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size())
        return false;
    std::string host = text.substr(0, colon);
    std::string number = text.substr(colon + 1);
    // At most five digits are allowed before stoi, so it cannot overflow; 65535 is then the top.
    // "0" passes.
    if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return false;
    port = std::stoi(number);
    if (port > 65535)
        return false;
    // Brackets are stripped only as a pair around the whole host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto parsed = IpAddress::parse(host);
    if (!parsed)
        return false;
    address = *parsed;
    return true;
}

// Closes the descriptor and sets it to -1, so a second call does nothing and fd >= 0 elsewhere
// reads as "still open".
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Any status not listed, 503 included, gets "Service Unavailable".
const char* reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    default:
        return "Service Unavailable";
    }
}

} // namespace

ProbeServer::ProbeServer(ProbeServerSettings settings)
    : settings_(std::move(settings)), rate_(settings_.rateBurst, settings_.ratePerMinute) {}

ProbeServer::~ProbeServer() {
    for (auto& t : tests_)
        closeFd(t->fd);
    for (auto& c : clients_)
        closeFd(c->fd);
    for (int& fd : listeners_)
        closeFd(fd);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

void ProbeServer::log(int priority, const std::string& line) const {
    if (settings_.log)
        settings_.log(priority, line);
}

void ProbeServer::open() {
    // The wake pipe is created only once. Its read end is non-blocking so run() can drain it
    // without stalling.
    if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw SocketException(errno);
    for (const std::string& text : settings_.listen) {
        IpAddress address;
        int port = 0;
        if (!parseListen(text, address, port))
            throw SocketException(EINVAL);
        int fd = createSocket(true, address.family());
        // The socket is pushed before bind and listen, so if either throws, the destructor still
        // closes it.
        listeners_.push_back(fd);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (address.family() == AF_INET6) {
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        socklen_t length = 0;
        sockaddr_storage native = address.toSockaddr(port, length);
        bindSocket(fd, reinterpret_cast<sockaddr*>(&native), length);
        listenSocket(fd, 128);
    }
    std::string where;
    for (std::size_t i = 0; i < settings_.listen.size(); ++i)
        where += (i ? ", " : "") + settings_.listen[i];
    log(5,
        "probe server listening on " + where + (settings_.secret.empty() ? "" : " (a secret is required)"));
}

std::vector<int> ProbeServer::ports() const {
    std::vector<int> out;
    for (int fd : listeners_) {
        sockaddr_storage native{};
        socklen_t length = sizeof native;
        int port = 0;
        // A port of 0 stands for a listener whose address could not be read, so the result keeps
        // one entry per listener.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&native), &length) == 0)
            IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&native), length, &port);
        out.push_back(port);
    }
    return out;
}

void ProbeServer::stop() {
    // Only an atomic store and a one-byte pipe write are done here. The byte wakes poll() in
    // run(), which then sees stopping_ at the top of its loop.
    stopping_ = true;
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
}

bool ProbeServer::trusted(const IpAddress& peer) const {
    return std::find(settings_.trustedProxies.begin(), settings_.trustedProxies.end(), peer) !=
           settings_.trustedProxies.end();
}

void ProbeServer::acceptFrom(int listener) {
    sockaddr_storage native{};
    socklen_t length = sizeof native;
    // Accepted sockets are non-blocking, so recv and send in the loop never stall the single
    // thread.
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&native), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The cap counts every entry in clients_, including closed ones still waiting for their tests
    // to finish.
    if (static_cast<int>(clients_.size()) >= settings_.maxConnections) {
        // Full: the door closes at once rather than queueing without end (counted first, so
        // whoever sees the close sees the count).
        ++counters_.busy;
        ::close(fd);
        return;
    }
    auto peer = IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&native), length);
    if (!peer) {
        ::close(fd);
        return;
    }
    if (!trusted(*peer)) {
        // Counts open connections already held from this peer; with the default of 8, a ninth is
        // closed at once. A trusted proxy is exempt from this count.
        int held = 0;
        for (const auto& c : clients_)
            held += c->fd >= 0 && c->peer == *peer;
        if (held >= settings_.maxConnectionsPerSource) {
            ++counters_.busy;
            ::close(fd);
            return;
        }
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->peer = *peer;
    // The client has requestTimeoutMs from accept to send its whole request; after that, expire()
    // answers 408.
    c->deadline = currentTimeMillis() + settings_.requestTimeoutMs;
    clients_.push_back(std::move(c));
    counters_.connections = static_cast<int>(clients_.size());
}

void ProbeServer::readFrom(Client& c) {
    char buf[2048];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // recv returning 0 means the peer closed, and a hard error closes the connection too. The
    // Client stays in the table until expire() finds nothing pending.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeFd(c.fd);
        return;
    }
    if (n < 0)
        return;
    // The request is judged only once the reader leaves reading. After that the phase changes, so
    // readFrom is not called again for this client.
    auto state = c.reader.feed(buf, static_cast<int>(n));
    if (state == ProbeRequestReader::State::reading)
        return;
    ++counters_.requests;
    bool proxy = trusted(c.peer);
    // For a trusted proxy, judge() returns 200 only after reading X-Forwarded-For, so
    // forwardedFor() holds a value below.
    int status = c.reader.judge(settings_.secret, settings_.maxPortsPerRequest, proxy);
    if (status != 200) {
        ++counters_.refused;
        answer(c, status, ProbeReply::errorJson(c.reader.why()));
        return;
    }
    c.target = proxy ? *c.reader.forwardedFor() : c.peer;
    const ProbeRequest& request = *c.reader.request();
    // Each port costs one test slot and one rate token. An empty list costs no slot, though take()
    // still charges one token.
    int cost = static_cast<int>(request.ports.size());
    std::int64_t now = currentTimeMillis();
    // Capacity is checked before the rate limit, so a request turned away busy spends none of its
    // source's tokens.
    if (counters_.testsInFlight + cost > settings_.maxTestsInFlight) {
        ++counters_.busy;
        answer(c, 503, ProbeReply::errorJson("busy, try again shortly"), 5);
        return;
    }
    // Tokens are charged to the target, so users behind a trusted proxy are limited by their own
    // forwarded address. Retry-After is at least 1 second.
    if (!rate_.take(c.target, cost, now)) {
        ++counters_.rateLimited;
        answer(c, 429, ProbeReply::errorJson("too many tests from this address, try again later"),
               std::max(1, rate_.secondsUntil(c.target, cost, now)));
        return;
    }
    counters_.trackedSources = static_cast<int>(rate_.tracked());
    startTests(c);
}

void ProbeServer::startTests(Client& c) {
    const ProbeRequest& request = *c.reader.request();
    c.phase = Client::testing;
    c.results.clear();
    std::int64_t now = currentTimeMillis();
    for (std::size_t i = 0; i < request.ports.size(); ++i) {
        const ProbePort& p = request.ports[i];
        // Every slot starts as filtered, so a port whose socket cannot be opened is reported as
        // filtered.
        c.results.push_back(ProbeResult{p, ProbeOutcome::filtered});
        ++counters_.portTests;
        bool udp = p.protocol == ProbeProtocol::udp;
        int fd =
            ::socket(c.target.family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log(3, std::string("cannot open a test socket: ") + std::strerror(errno));
            continue;
        }
        socklen_t length = 0;
        sockaddr_storage native = c.target.toSockaddr(p.port, length);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&native), length);
        int error = rc == 0 ? 0 : errno;
        auto t = std::make_unique<Test>();
        t->fd = fd;
        t->client = &c;
        t->index = i;
        t->udp = udp;
        if (udp) {
            // The datagram is the token, and never larger than the request that asked for it.
            std::string payload = request.token.substr(
                0, std::min<std::size_t>(request.token.size(), static_cast<std::size_t>(c.reader.size())));
            if (error == 0)
                ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A UDP port starts as sent, meaning the datagram left and no refusal was seen; an
            // immediate ECONNREFUSED makes it closed.
            c.results[i].outcome = error == ECONNREFUSED ? ProbeOutcome::closed : ProbeOutcome::sent;
            if (error != 0) {
                ::close(fd);
                continue;
            }
            t->deadline = now + settings_.udpWaitMs;
        } else {
            // Any result other than EINPROGRESS settles the port now: success is open, refusal is
            // closed, anything else is filtered. No Test is kept for it.
            if (error == 0 || error == ECONNREFUSED || error != EINPROGRESS) {
                c.results[i].outcome = error == 0              ? ProbeOutcome::open
                                       : error == ECONNREFUSED ? ProbeOutcome::closed
                                                               : ProbeOutcome::filtered;
                ::close(fd);
                continue;
            }
            t->deadline = now + settings_.connectTimeoutMs;
        }
        // Only Tests left open count toward pending and testsInFlight; finishTest undoes both.
        ++c.pending;
        tests_.push_back(std::move(t));
        ++counters_.testsInFlight;
    }
    // If every port settled at once, or the list was empty, the reply goes out now; for an empty
    // list it carries only the target address.
    if (c.pending == 0)
        answer(c, 200, ProbeReply{c.target.text(), c.results}.json());
}

void ProbeServer::finishTest(Test& t, ProbeOutcome outcome) {
    // The closed fd (-1) is how expire() knows to erase this Test from tests_.
    closeFd(t.fd);
    --counters_.testsInFlight;
    Client& c = *t.client;
    c.results[t.index].outcome = outcome;
    if (--c.pending > 0)
        return;
    // If the client's connection has already closed, the results are dropped. expire() then
    // removes the Client, since pending is now zero.
    if (c.fd < 0)
        return;
    answer(c, 200, ProbeReply{c.target.text(), c.results}.json());
}

// Builds the whole HTTP/1.0 response in c.out, switches to writing with a fresh timeout and tries
// to send at once. Whatever the socket does not take goes out on later POLLOUT events.
void ProbeServer::answer(Client& c, int status, const std::string& body, int retryAfter) {
    if (status == 200)
        ++counters_.answered;
    c.out = "HTTP/1.0 " + std::to_string(status) + " " + reasonOf(status) +
            "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (retryAfter > 0)
        c.out += "Retry-After: " + std::to_string(retryAfter) + "\r\n";
    c.out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    c.sent = 0;
    c.phase = Client::writing;
    c.deadline = currentTimeMillis() + settings_.requestTimeoutMs;
    writeTo(c);
}

void ProbeServer::writeTo(Client& c) {
    if (c.fd < 0)
        return;
    // sent marks progress, so a later call resumes where the socket last stopped taking bytes.
    while (c.sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            closeFd(c.fd);
            return;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c.fd, SHUT_WR);
    closeFd(c.fd);
}

void ProbeServer::expire(std::int64_t now) {
    // A timed-out TCP test is filtered, and a timed-out UDP test stays sent. Tests are erased only
    // here, after dispatch, which keeps the pointers run() collected valid.
    for (auto it = tests_.begin(); it != tests_.end();) {
        Test& t = **it;
        if (t.fd >= 0 && now >= t.deadline)
            finishTest(t, t.udp ? ProbeOutcome::sent : ProbeOutcome::filtered);
        if (t.fd < 0)
            it = tests_.erase(it);
        else
            ++it;
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it;
        // Testing clients have no deadline of their own; their tests end that phase. A reader past
        // its deadline gets a 408, and a writer past its deadline is simply closed.
        if (c.fd >= 0 && c.phase != Client::testing && now >= c.deadline) {
            if (c.phase == Client::reading) {
                ++counters_.refused;
                answer(c, 408, ProbeReply::errorJson("request not complete in time"));
            }
            closeFd(c.fd);
        }
        // A client leaves the table (and its addresses with it) once its tests are over.
        if (c.fd < 0 && c.pending == 0)
            it = clients_.erase(it);
        else
            ++it;
    }
    counters_.connections = static_cast<int>(clients_.size());
    // Drops buckets that have refilled completely, which changes no outcome since an unknown
    // source starts full, and keeps the table bounded.
    rate_.forgetRefilled(now);
    counters_.trackedSources = static_cast<int>(rate_.tracked());
    if (now - lastSummary_ >= settings_.summaryIntervalMs)
        summarize(now);
}

void ProbeServer::summarize(std::int64_t now) {
    // One line a period, whatever the load: a flood cannot flood the journal.
    Counters& c = counters_;
    // Each counter is read once so the logged differences and the stored reported_ values agree.
    std::uint64_t requests = c.requests, answered = c.answered, limited = c.rateLimited, busy = c.busy,
                  refused = c.refused, tests = c.portTests;
    lastSummary_ = now;
    // Nothing is logged for a quiet period. busy is checked separately because connections turned
    // away at the door count as busy but not as requests.
    if (requests == reported_[0] && busy == reported_[3])
        return;
    // Priority 4 (warning) when anything was turned away busy, otherwise 6 (info).
    int priority = busy > reported_[3] ? 4 : 6;
    log(priority, std::to_string(requests - reported_[0]) +
                      " requests: " + std::to_string(answered - reported_[1]) + " answered (" +
                      std::to_string(tests - reported_[5]) + " port tests), " +
                      std::to_string(limited - reported_[2]) + " over the rate limit, " +
                      std::to_string(busy - reported_[3]) + " turned away busy, " +
                      std::to_string(refused - reported_[4]) + " refused as malformed or unauthorized");
    // reported_ holds, in order, requests, answered, rate limited, busy, refused and port tests,
    // matching the indexes used above.
    reported_ = {requests, answered, limited, busy, refused, tests};
}

void ProbeServer::run() {
    if (wake_[0] < 0)
        open();
    std::vector<pollfd> fds;
    enum Kind { wakeKind, listenerKind, clientKind, testKind };
    // owners runs parallel to fds: entry i says what fds[i] belongs to. clients_ and tests_ are
    // lists, so adding entries moves no old one, and nothing is erased until expire().
    std::vector<std::pair<Kind, void*>> owners;
    while (!stopping_) {
        fds.clear();
        owners.clear();
        std::int64_t now = currentTimeMillis();
        // poll waits at most a second, or less until the nearest deadline, so expire() and
        // summaries run even when the server is idle.
        std::int64_t next = now + 1000;
        fds.push_back({wake_[0], POLLIN, 0});
        owners.emplace_back(wakeKind, nullptr);
        for (int& fd : listeners_) {
            fds.push_back({fd, POLLIN, 0});
            owners.emplace_back(listenerKind, &fd);
        }
        for (auto& c : clients_) {
            // A testing client is not polled; it is neither read nor written until its reply is
            // ready.
            if (c->fd < 0 || c->phase == Client::testing)
                continue;
            fds.push_back({c->fd, static_cast<short>(c->phase == Client::reading ? POLLIN : POLLOUT), 0});
            owners.emplace_back(clientKind, c.get());
            next = std::min(next, c->deadline);
        }
        for (auto& t : tests_) {
            if (t->fd < 0)
                continue;
            // A TCP test waits for writability, which signals that the connect has settled; a UDP
            // test waits for input or an error.
            fds.push_back({t->fd, static_cast<short>(t->udp ? POLLIN : POLLOUT), 0});
            owners.emplace_back(testKind, t.get());
            next = std::min(next, t->deadline);
        }
        int wait = static_cast<int>(std::max<std::int64_t>(0, next - now));
        int n = ::poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SocketException(errno);
        }
        for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
            if (!fds[i].revents)
                continue;
            switch (owners[i].first) {
            case wakeKind: {
                char b[16];
                // Drains the pipe so a stop byte does not keep poll returning.
                while (::read(wake_[0], b, sizeof b) > 0) {
                }
                break;
            }
            case listenerKind:
                acceptFrom(*static_cast<int*>(owners[i].second));
                break;
            case clientKind: {
                auto* c = static_cast<Client*>(owners[i].second);
                if (c->phase == Client::reading)
                    readFrom(*c);
                else
                    writeTo(*c);
                break;
            }
            case testKind: {
                auto* t = static_cast<Test*>(owners[i].second);
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (t->udp) {
                    char b[64];
                    // EAGAIN means nothing is there yet, so the test keeps waiting. ECONNREFUSED
                    // means closed, and data or any other error ends the test as sent.
                    if (error == 0 && ::recv(t->fd, b, sizeof b, MSG_DONTWAIT) < 0)
                        error = errno;
                    if (error == ECONNREFUSED)
                        finishTest(*t, ProbeOutcome::closed);
                    else if (error != EAGAIN && error != EWOULDBLOCK)
                        finishTest(*t, ProbeOutcome::sent);
                } else {
                    finishTest(*t, error == 0              ? ProbeOutcome::open
                                   : error == ECONNREFUSED ? ProbeOutcome::closed
                                                           : ProbeOutcome::filtered);
                }
                break;
            }
            }
        }
        expire(currentTimeMillis());
    }
    // One last summary covers the period since the previous one.
    summarize(currentTimeMillis());
}

} // namespace vel
