// SPDX-License-Identifier: MIT
#include "check/NeighbourTable.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vel {

namespace {

// A reply that takes longer than this is not coming.
constexpr int replyWaitMs = 1000;

// Owns an rtnetlink route socket and closes it on destruction; fd() is negative when socket()
// failed. Copying is deleted so the descriptor is closed only once.
class Socket {
public:
    Socket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Maps the kernel's NUD bits onto three states. Reachable, stale, delay or probe give answered,
// and this test comes before failed or incomplete. Anything else, such as permanent or noarp,
// gives other.
NeighbourTable::State stateOf(unsigned state) {
    if (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE))
        return NeighbourTable::State::answered;
    if (state & (NUD_FAILED | NUD_INCOMPLETE))
        return NeighbourTable::State::failed;
    return NeighbourTable::State::other;
}

} // namespace

// Requests a dump of every IPv4 neighbour entry and reads replies until NLMSG_DONE, which returns
// true. A socket or send failure returns false. So do an error message, a closed socket, and a
// wait longer than replyWaitMs for the next batch.
bool NeighbourTable::read() {
    entries_.clear();
    Socket s;
    if (s.fd() < 0)
        return false;
    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    // NLM_F_DUMP asks for the whole table; the ndmsg body, with only its family set, limits it to
    // IPv4.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ndm_family = AF_INET;
    // A zeroed netlink address, port id 0, is the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
        return false;
    // One recv can carry many messages, and a dump can take several recv calls, each waited for by
    // poll.
    std::vector<char> buffer(32768);
    for (;;) {
        pollfd p{s.fd(), POLLIN, 0};
        if (poll(&p, 1, replyWaitMs) != 1)
            return false;
        ssize_t n = recv(s.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return false;
        auto left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            // Skips other message types and messages too short to hold an ndmsg.
            if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
                continue;
            auto* neighbour = static_cast<ndmsg*>(NLMSG_DATA(h));
            if (neighbour->ndm_family != AF_INET)
                continue;
            int attributesLength = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
            for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(neighbour) +
                                                     NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
                // Only the destination attribute with a four-byte payload, the IPv4 address, is
                // used; other attributes are ignored.
                if (a->rta_type != NDA_DST || RTA_PAYLOAD(a) != 4)
                    continue;
                std::uint32_t address = 0;
                std::memcpy(&address, RTA_DATA(a), 4);
                // Keyed in host order; an address listed twice keeps the last state read.
                entries_[ntohl(address)] = stateOf(neighbour->ndm_state);
            }
        }
    }
}

// The pointer is into the map and lasts until read() clears it.
const NeighbourTable::State* NeighbourTable::find(std::uint32_t address) const {
    auto it = entries_.find(address);
    return it == entries_.end() ? nullptr : &it->second;
}

} // namespace vel
