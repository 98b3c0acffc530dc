// SPDX-License-Identifier: MIT
#include "upnp/SsdpNotify.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {

namespace {

// Upper bound for NT, USN and LOCATION values, checked by acceptable.
constexpr std::size_t maxField = 512;
// Counts the request line too; a head of more lines is refused.
constexpr int maxLines = 40;
// The SSDP multicast group, joined by open and joinOn.
const char* const group = "239.255.255.250";

// Only spaces and tabs are stripped; a CR has already been taken off the line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// ASCII case-insensitive equality for header names and the "uuid:" prefix; lengths must match
// first.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Values end up in log lines and URLs: printable ASCII only, bounded.
bool acceptable(std::string_view v) {
    // An absent field is an empty view, so it fails here as well.
    if (v.empty() || v.size() > maxField)
        return false;
    // 0x21 to 0x7e leaves out spaces and control characters.
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

// BOOTID.UPNP.ORG is a decimal number of at most 31 bits.
std::optional<std::uint32_t> readBootId(std::string_view v) {
    // Ten digits at most keeps n far from overflowing 64 bits; 4294967295 passes the length test
    // but fails the 31-bit bound.
    if (v.empty() || v.size() > 10)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0x7fffffffU)
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

} // namespace

// Splits the head at LF, checks the request line exactly, fills the five known fields up to the
// empty line and only then validates them; anything after the empty line is ignored.
bool SsdpNotify::read(const char* data, int length, SsdpNotify& out) {
    if (!data || length <= 0 || length > maxLength)
        return false;
    std::string_view text(data, static_cast<std::size_t>(length));
    std::string_view nts, nt, usn, location, bootId;
    bool first = true, ended = false;
    int lines = 0;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        // Text that ends before any empty line is a cut-off head and is refused.
        if (eol == std::string_view::npos)
            return false; // a head ends with an empty line
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (++lines > maxLines)
            return false;
        if (first) {
            // Compared exactly, letter case included.
            if (line != "NOTIFY * HTTP/1.1")
                return false;
            first = false;
            continue;
        }
        if (line.empty()) {
            ended = true;
            break;
        }
        std::size_t colon = line.find(':');
        // A line without a colon, or with an empty name, makes the message malformed.
        if (colon == std::string_view::npos || colon == 0)
            return false;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        std::string_view* slot = nullptr;
        if (sameText(name, "NTS"))
            slot = &nts;
        else if (sameText(name, "NT"))
            slot = &nt;
        else if (sameText(name, "USN"))
            slot = &usn;
        else if (sameText(name, "LOCATION"))
            slot = &location;
        else if (sameText(name, "BOOTID.UPNP.ORG"))
            slot = &bootId;
        // Unknown header names are skipped.
        if (!slot)
            continue;
        // A field given twice is ambiguous; such a message is not taken.
        if (slot->data() != nullptr)
            return false;
        *slot = value; // points into the datagram, so never null: that marks it as seen
    }
    // The loop also stops when the text runs out right after a line, and that is refused too.
    if (!ended)
        return false;

    SsdpNotify n;
    // NTS values are compared with their letter case.
    if (nts == "ssdp:alive")
        n.kind = alive;
    else if (nts == "ssdp:byebye")
        n.kind = byebye;
    else if (nts == "ssdp:update")
        n.kind = update;
    else
        return false;
    if (!acceptable(nt) || !acceptable(usn))
        return false;
    // USN must start with "uuid:" in any case and hold more. The UDN runs up to the first "::", or
    // is the whole USN: "uuid:abc::upnp:rootdevice" gives "uuid:abc", while "uuid:::x" gives just
    // "uuid:" and is refused.
    if (usn.size() < 6 || !sameText(usn.substr(0, 5), "uuid:"))
        return false;
    std::string_view udn = usn.substr(0, usn.find("::"));
    if (udn.size() <= 5)
        return false;
    if (n.kind != byebye) {
        if (!acceptable(location) || location.substr(0, 7) != "http://")
            return false;
        n.location = location;
    }
    // An absent BOOTID leaves bootId empty, but one that is present and unreadable refuses the
    // whole message.
    if (bootId.data() != nullptr) {
        n.bootId = readBootId(bootId);
        if (!n.bootId)
            return false;
    }
    n.nt = nt;
    n.usn = usn;
    n.udn = udn;
    // `out` is written only on success and is left as it was on any failure.
    out = std::move(n);
    return true;
}

NotifyListener::~NotifyListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Steps run in order: socket, options, bind, join. On a failure fd_ stays set, and the destructor
// closes it.
bool NotifyListener::open(std::string& error, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error = std::string("cannot open the SSDP socket: ") + std::strerror(errno);
        return false;
    }
    // Both option results are ignored; only bind and the join decide success.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Only the group this socket joined, not every group another socket of the host joined.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Bound to every address, since group datagrams carry the group as their destination.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = std::string("cannot listen on the SSDP port: ") + std::strerror(errno);
        return false;
    }
    ip_mreq m{};
    ::inet_pton(AF_INET, group, &m.imr_multiaddr);
    // INADDR_ANY leaves the choice of interface to the kernel.
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        error = std::string("cannot join the SSDP group: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Does nothing when the socket is not open or the address is not dotted IPv4.
void NotifyListener::joinOn(const std::string& localAddress) {
    ip_mreq m{};
    ::inet_pton(AF_INET, group, &m.imr_multiaddr);
    if (fd_ < 0 || ::inet_pton(AF_INET, localAddress.c_str(), &m.imr_interface) != 1)
        return;
    // EADDRINUSE: that interface is the one joined already.
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

// The buffer is one byte longer than maxLength, and MSG_TRUNC makes recv return the datagram's
// full length. A 5000-byte datagram gives n = 5000, so valid is false while true is still returned
// and the caller keeps reading. On the non-blocking socket an empty queue gives n < 0.
bool NotifyListener::next(SsdpNotify& out, bool& valid) {
    char buffer[SsdpNotify::maxLength + 1];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_TRUNC);
    if (n < 0)
        return false;
    // A datagram cut short is no NOTIFY of ours.
    valid = n <= SsdpNotify::maxLength && SsdpNotify::read(buffer, static_cast<int>(n), out);
    return true;
}

} // namespace vel
