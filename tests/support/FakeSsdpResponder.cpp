// SPDX-License-Identifier: MIT
#include "support/FakeSsdpResponder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::test {

// The wake pipe is made first so that the destructor can always end run(); it is non-blocking, so
// writing to it never stalls.
FakeSsdpResponder::FakeSsdpResponder(const char* replyAddress) : replyAddress_(replyAddress) {
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("FakeSsdpResponder: pipe failed");
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    // Binding to the group address on port 1900 means this socket takes only datagrams sent to the
    // SSDP group, not unicast datagrams sent to the host.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    addr.sin_addr.s_addr = inet_addr("239.255.255.250");
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets several responders bind port 1900 at once, each receiving every search;
    // the membership is joined on the loopback interface only.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        // A throwing constructor runs no destructor, so every descriptor opened so far is closed
        // here before the throw.
        if (fd_ >= 0)
            ::close(fd_);
        ::close(wakeFds_[0]);
        ::close(wakeFds_[1]);
        throw std::runtime_error(
            "FakeSsdpResponder: cannot join 239.255.255.250 on lo (run inside tools/netns-run)");
    }
    // The thread starts last, once every descriptor it polls is valid.
    thread_ = std::thread([this] { run(); });
}

// One byte on the wake pipe makes run()'s poll report fds[0] and leave its loop; joining before
// the closes keeps the thread from using closed descriptors.
FakeSsdpResponder::~FakeSsdpResponder() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void FakeSsdpResponder::addReply(const std::string& st, const std::string& location) {
    addRawReply(reply(st, location));
}

void FakeSsdpResponder::addRawReply(const std::string& datagram) {
    std::lock_guard lock(mutex_);
    replies_.push_back(datagram);
}

// stName and locationName replace the header names, and USN is built from st, so st
// "upnp:rootdevice" gives "uuid:fake::upnp:rootdevice".
std::string FakeSsdpResponder::reply(const std::string& st, const std::string& location,
                                     const std::string& stName, const std::string& locationName) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n" + stName + ": " + st +
           "\r\nUSN: uuid:fake::" + st + "\r\nEXT:\r\nSERVER: Velmora-Test/1.0 UPnP/1.0\r\n" + locationName +
           ": " + location + "\r\n\r\n";
}

void FakeSsdpResponder::answerOnly(const std::vector<std::string>& targets) {
    std::lock_guard lock(mutex_);
    answerOnly_ = targets;
}

// Each call queues one NOTIFY; while any is queued, run() sends no unicast reply at all.
void FakeSsdpResponder::announceInstead(const std::string& nt, const std::string& location) {
    std::lock_guard lock(mutex_);
    announcements_.push_back(notify(nt, location));
}

std::string FakeSsdpResponder::notify(const std::string& nt, const std::string& location) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " +
           location + "\r\nNT: " + nt + "\r\nNTS: ssdp:alive\r\nSERVER: Velmora-Test/1.0 UPnP/1.0\r\nUSN: " +
           "uuid:00000000-0000-0000-0000-000000000001::" + nt + "\r\n\r\n";
}

namespace {

// Sends `datagram` to the SSDP group from `address` (a loopback address).
void multicast(const std::string& address, const std::string& datagram) {
    // A fresh unbound socket per call, so the source port is one the system picks; IP_MULTICAST_IF
    // picks the outgoing interface by its local address.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    in_addr via{};
    via.s_addr = inet_addr(address.c_str());
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = inet_addr("239.255.255.250");
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// The ST of a search datagram; empty when it has none.
std::string searchTarget(const std::string& search) {
    // Scanning starts after the first CRLF, so the request line is never taken for a header; the
    // "ST:" match is case-sensitive. E.g. "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n" gives
    // "ssdp:all", and an ST line with no CRLF after it runs to the end of the datagram.
    for (std::size_t at = search.find("\r\n"); at != std::string::npos; at = search.find("\r\n", at + 2)) {
        if (search.compare(at + 2, 3, "ST:") != 0)
            continue;
        // at + 5 skips the CRLF and "ST:"; leading spaces are dropped, and an ST with nothing
        // after it yields an empty string.
        std::size_t start = search.find_first_not_of(' ', at + 5);
        std::size_t end = search.find("\r\n", start);
        return start == std::string::npos ? std::string() : search.substr(start, end - start);
    }
    return {};
}

} // namespace

void FakeSsdpResponder::announce(const std::string& nt, const std::string& location) {
    multicast(replyAddress_, notify(nt, location));
}

// The parsed ST is compared exactly, so searches with no ST header count toward the target "".
int FakeSsdpResponder::searchCount(const std::string& target) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& s : searches_)
        n += searchTarget(s) == target ? 1 : 0;
    return n;
}

std::vector<std::string> FakeSsdpResponder::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

int FakeSsdpResponder::searchCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(searches_.size());
}

void FakeSsdpResponder::run() {
    // Binding replyAddress_ with port 0 makes answers come from that address on a port the system
    // picks.
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = inet_addr(replyAddress_.c_str());
    if (out >= 0 && bind(out, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(out);
        out = -1; // no reply then; the test sees nothing found
    }
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        // On EINTR the loop falls through with no revents set and polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        // The wake pipe is checked first, so shutdown wins even while searches are waiting.
        if (fds[0].revents)
            break;
        if (!(fds[1].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            continue;
        std::string search(buf, static_cast<std::size_t>(n));
        // Only M-SEARCH datagrams are recorded; NOTIFYs heard on the group are skipped and never
        // counted.
        if (search.rfind("M-SEARCH", 0) != 0)
            continue;
        std::vector<std::string> replies;
        std::vector<std::string> announcements;
        {
            std::lock_guard lock(mutex_);
            searches_.push_back(search);
            const std::string st = searchTarget(search);
            // An empty answerOnly_ answers every search; otherwise the ST must equal one target.
            // With targets {"upnp:rootdevice"}, a search for "ssdp:all" gets no reply.
            bool answers = answerOnly_.empty();
            for (const std::string& t : answerOnly_)
                answers = answers || t == st;
            // Announcements replace replies, and they go out whatever the ST filter says.
            if (answers && announcements_.empty())
                replies = replies_;
            announcements = announcements_;
        }
        for (const auto& a : announcements)
            multicast(replyAddress_, a);
        for (const auto& r : replies)
            sendto(out, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    if (out >= 0)
        ::close(out);
}

} // namespace vel::test
