// SPDX-License-Identifier: MIT
#include "check/LocalSockets.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vel {

namespace {

// Socket states in the tables: a listening TCP socket, and a UDP socket not connected to a peer.
constexpr int tcpListen = 0x0a;
constexpr int udpUnconnected = 0x07;

// The value of one hex digit in either case; -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads exactly eight hex digits starting at `at`, most significant first. It returns false if the
// text is too short or a digit is bad.
bool hexWord(const std::string& text, std::size_t at, std::uint32_t& word) {
    if (at + 8 > text.size())
        return false;
    word = 0;
    for (std::size_t i = at; i < at + 8; ++i) {
        int v = hexDigit(text[i]);
        if (v < 0)
            return false;
        word = (word << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as the number it is in
// its own byte order, so the bytes come back by storing each word natively.
bool readAddress(const std::string& field, bool v6, LocalSockets::Entry& e) {
    // The field must be the address words in hex, a colon, then four hex digits of port: 13
    // characters for IPv4, 37 for IPv6. Example: "0100007F:1F90" gives word 0x0100007F, which a
    // little-endian machine stores as bytes 7F 00 00 01, that is 127.0.0.1. The port is 0x1F90,
    // 8080.
    std::size_t words = v6 ? 4 : 1;
    if (field.size() != words * 8 + 5 || field[words * 8] != ':')
        return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!hexWord(field, w * 8, word))
            return false;
        std::memcpy(e.address.data() + w * 4, &word, 4);
    }
    unsigned port = 0;
    if (field.size() - words * 8 - 1 != 4)
        return false;
    for (std::size_t i = words * 8 + 1; i < field.size(); ++i) {
        int v = hexDigit(field[i]);
        if (v < 0)
            return false;
        // The port is printed most significant digit first, unlike the address words.
        port = port * 16 + static_cast<unsigned>(v);
    }
    e.port = static_cast<int>(port);
    return true;
}

// Prints the stored bytes; IPv6 gets brackets, as "[::1]", so it reads apart from any port that
// follows.
std::string addressText(const LocalSockets::Entry& e) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(e.v6 ? AF_INET6 : AF_INET, e.address.data(), text, sizeof text);
    return e.v6 ? "[" + std::string(text) + "]" : std::string(text);
}

} // namespace

// Clears the list, then adds each table that can be opened: tcp tables with protocol 0, udp tables
// with 1. True when at least one table opened, even if none of its sockets were kept.
bool LocalSockets::read() {
    static const struct {
        const char* path;
        int protocol;
        bool v6;
    } tables[] = {{"tcp", 0, false}, {"tcp6", 0, true}, {"udp", 1, false}, {"udp6", 1, true}};
    entries_.clear();
    bool any = false;
    for (const auto& t : tables) {
        // The calling thread's network namespace, which may differ from the process's.
        std::ifstream in(std::string("/proc/thread-self/net/") + t.path);
        // Falls back to /proc/net when the per-thread path cannot be opened.
        if (!in)
            in.open(std::string("/proc/net/") + t.path);
        if (!in)
            continue; // no IPv6 in this kernel, for one
        std::ostringstream text;
        text << in.rdbuf();
        parse(text.str(), t.protocol, t.v6);
        any = true;
    }
    return any;
}

void LocalSockets::parse(const std::string& text, int protocol, bool v6) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line); // the column heads
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // Reads only the first four columns: slot, local address, remote address and state. Lines
        // with fewer columns, or a state not two characters long, are skipped.
        if (!(fields >> slot >> local >> remote >> state) || state.size() != 2)
            continue;
        std::uint32_t st = 0;
        // Pads to the eight digits hexWord needs: "0A" becomes "0000000A".
        if (!hexWord("000000" + state, 0, st))
            continue;
        // TCP tables keep only listening sockets, UDP tables only unconnected ones.
        if (st != static_cast<std::uint32_t>(protocol == 0 ? tcpListen : udpUnconnected))
            continue;
        Entry e;
        e.protocol = protocol;
        e.v6 = v6;
        // A line whose local address does not read is dropped.
        if (readAddress(local, v6, e))
            entries_.push_back(e);
    }
}

// Turns the host-order address into network-order bytes, the form the entries store.
LocalSockets::Match LocalSockets::find(int protocol, int port, std::uint32_t address) const {
    std::uint8_t v4[4];
    std::uint32_t network = htonl(address);
    std::memcpy(v4, &network, 4);
    // The first twelve bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
    static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Match match;
    for (const Entry& e : entries_) {
        if (e.protocol != protocol || e.port != port)
            continue;
        // An all-zero address is the any-address of either family. IPv4 entries are covered too,
        // since their twelve unused bytes stay zero.
        bool any = std::all_of(e.address.begin(), e.address.end(), [](std::uint8_t b) { return b == 0; });
        bool same = e.v6 ? std::memcmp(e.address.data(), mappedPrefix, 12) == 0 &&
                               std::memcmp(e.address.data() + 12, v4, 4) == 0
                         : std::memcmp(e.address.data(), v4, 4) == 0;
        // A match sets open but the scan goes on, so sockets on other addresses still land in
        // elsewhere.
        if (any || same) {
            match.open = true;
            continue;
        }
        std::string text = addressText(e);
        // Each other address is listed once, however many sockets share it.
        if (std::find(match.elsewhere.begin(), match.elsewhere.end(), text) == match.elsewhere.end())
            match.elsewhere.push_back(text);
    }
    return match;
}

} // namespace vel
