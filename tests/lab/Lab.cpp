// SPDX-License-Identifier: MIT
#include "Lab.h"

#include "base/Array.h"
#include "upnp/UPnPDevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::lab {

namespace {

// The script path is fixed at build time from the source directory.
const std::string script = VELMORA_SOURCE_DIR "/tests/lab/lab.sh";

// Runs a shell command; returns its output and stores its exit status (-1 when it did not exit).
std::string shell(const std::string& command, int* exitStatus) {
    // "2>&1" merges stderr into the returned text. The 'e' in the mode makes the pipe close on
    // exec. The exit status is -1 when popen or pclose fails or when the command did not exit
    // normally, for example when a signal killed it.
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "re");
    if (!p) {
        if (exitStatus)
            *exitStatus = -1;
        return "popen failed";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (exitStatus)
        *exitStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return out;
}

// Quotes for sh: the text goes inside single quotes, and each ' becomes '\'' (close the quote, an
// escaped quote, reopen). Example: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Owns one descriptor and closes it on destruction or reset(). release() hands it over without
// closing it, and copying is disabled so the same descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The socket is created while the thread is inside `ns` and keeps that namespace after the scope
// returns the thread. It is nonblocking and close-on-exec, and it returns -1 with errno when
// socket() fails. NetnsScope throws if the namespace cannot be entered.
int socketIn(const std::string& ns, int type, int family = AF_INET) {
    NetnsScope in(ns);
    return socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// A numeric IPv4 or IPv6 address and port; `length` receives its size.
sockaddr_storage socketAddress(const std::string& address, int port, socklen_t& length) {
    sockaddr_storage storage{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a4;
    } else {
        storage = {};
        if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1)
            throw std::runtime_error("not a numeric address: " + address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a6;
    }
    return storage;
}

bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    // True only when poll reports the descriptor within `ms`. A timeout or a poll error both give
    // false.
    return poll(&p, 1, ms) == 1;
}

std::string addressText(const sockaddr_storage& a) {
    // Gives the empty text if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    return text;
}

// Sends a payload from the WAN host to `target`:`targetPort` and waits for it on `internalPort`
// of the LAN host; the empty text when it arrived from `wanAddress`, else what happened.
std::string reach(const std::string& lanNs, const std::string& wanNs, int protocol, const std::string& target,
                  int targetPort, int internalPort, const std::string& wanAddress, int waitMs) {
    // Protocol 0 is TCP, and any other value is UDP.
    const int type = protocol == 0 ? SOCK_STREAM : SOCK_DGRAM;
    const std::string payload = "through the gateway";
    socklen_t targetLen = 0;
    const sockaddr_storage to = socketAddress(target, targetPort, targetLen);
    const int family = to.ss_family;
    socklen_t anyLen = 0;
    // The server listens on the wildcard address of the target's family, on internalPort.
    const sockaddr_storage any = socketAddress(family == AF_INET6 ? "::" : "0.0.0.0", internalPort, anyLen);

    // The server lives in the LAN host's namespace and the client in the WAN host's, although both
    // are created from this thread.
    Fd server(socketIn(lanNs, type, family));
    Fd client(socketIn(wanNs, type, family));
    if (server.get() < 0 || client.get() < 0)
        return std::string("socket: ") + std::strerror(errno);
    int on = 1;
    setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // V6ONLY keeps the IPv6 wildcard from also taking IPv4 traffic on the port.
    if (family == AF_INET6)
        setsockopt(server.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(server.get(), reinterpret_cast<const sockaddr*>(&any), anyLen) != 0)
        return std::string("bind in the LAN host: ") + std::strerror(errno);

    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    std::string received(256, '\0');
    ssize_t n = -1;
    if (type == SOCK_STREAM) {
        if (listen(server.get(), 1) != 0)
            return std::string("listen: ") + std::strerror(errno);
        // The client is nonblocking, so connect usually returns EINPROGRESS. Writability then
        // marks the end of the attempt, and SO_ERROR gives its result.
        if (connect(client.get(), reinterpret_cast<const sockaddr*>(&to), targetLen) != 0 &&
            errno != EINPROGRESS)
            return std::string("connect: ") + std::strerror(errno);
        if (!waitFor(client.get(), POLLOUT, waitMs))
            return "connection from the WAN host timed out";
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            return std::string("connection from the WAN host failed: ") + std::strerror(err);
        if (send(client.get(), payload.data(), payload.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(payload.size()))
            return std::string("send: ") + std::strerror(errno);
        // A readable listening socket means a connection is waiting, so accept4 below does not
        // fail with EAGAIN.
        if (!waitFor(server.get(), POLLIN, waitMs))
            return "connected, but nothing reached the LAN host";
        // `from` receives the peer's address as the LAN host sees it.
        Fd accepted(accept4(server.get(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC));
        if (accepted.get() < 0)
            return std::string("accept: ") + std::strerror(errno);
        if (!waitFor(accepted.get(), POLLIN, waitMs))
            return "the LAN host received no data";
        n = recv(accepted.get(), received.data(), received.size(), 0);
    } else {
        // For UDP the source address comes from recvfrom on the bound server itself.
        if (sendto(client.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   targetLen) != static_cast<ssize_t>(payload.size()))
            return std::string("sendto: ") + std::strerror(errno);
        if (!waitFor(server.get(), POLLIN, waitMs))
            return "no datagram reached the LAN host";
        n = recvfrom(server.get(), received.data(), received.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &fromLen);
    }
    if (n < 0)
        return std::string("receive: ") + std::strerror(errno);
    // Only the bytes received are kept before the comparison. A datagram longer than 256 bytes
    // would be cut short and so would differ from the payload.
    received.resize(static_cast<size_t>(n));
    if (received != payload)
        return "the LAN host received \"" + received + "\"";
    // The LAN host must see the WAN host's own address as the source, so a rewritten source is
    // reported.
    if (addressText(from) != wanAddress)
        return "the data came from " + addressText(from);
    // The empty text means success.
    return {};
}

} // namespace

NetnsScope::NetnsScope(const std::string& name) {
    // /proc/thread-self is used so that only the calling thread moves, and the saved descriptor
    // lets the destructor return it.
    previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (previous_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        // errno is saved before the close calls can change it. On failure both descriptors are
        // closed and nothing is left moved.
        int err = errno;
        if (target >= 0)
            close(target);
        if (previous_ >= 0)
            close(previous_);
        throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(err));
    }
    close(target);
}

// A destructor cannot throw, so a failed return is only printed, and the saved descriptor is
// closed either way.
NetnsScope::~NetnsScope() {
    if (setns(previous_, CLONE_NEWNET) != 0)
        std::perror("NetnsScope: cannot return to the previous network namespace");
    close(previous_);
}

const std::string& Lab::unavailableReason() {
    // The static local runs "lab.sh check" once per process, and every later call gets the same
    // answer.
    static const std::string reason = [] {
        int status = 0;
        std::string out = shell(script + " check", &status);
        if (status == 0)
            return std::string();
        // Trailing newlines and spaces are stripped. Output that is empty but came with a failing
        // status becomes a generic reason, so the result is non-empty exactly when the check
        // failed.
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out.empty() ? std::string("lab.sh check failed") : out;
    }();
    return reason;
}

Lab::Lab(bool premadeMappings, int igdVersion, const std::string& wanIP, bool allowAny)
    : Lab(Options{premadeMappings, igdVersion, wanIP, allowAny}) {}

Lab::Lab(const Options& options) {
    // The process id together with a counter gives each lab in this process a distinct id, and
    // --owner passes the same process id to the script.
    static int serial = 0;
    id_ = "vlab-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    int status = 0;
    // Only the WAN address is user text, so only it is quoted. Stdin comes from /dev/null so the
    // script can never wait for input.
    std::string out = shell(
        script + " up --id " + id_ + " --owner " + std::to_string(getpid()) +
            (options.premadeMappings ? " --mappings" : "") + (options.igdVersion == 2 ? " --igd2" : "") +
            (options.wanIP.empty() ? "" : " --wan-ip " + quote(options.wanIP)) +
            (options.allowAny ? " --allow-any" : "") + (options.natPmp ? " --natpmp" : "") +
            (options.ipv6 ? " --ipv6" : "") +
            (options.outside ? " --outside " VELMORA_BINARY_DIR "/src/cli/velmora-cli" : "") +
            (options.cgnat ? " --cgnat" : "") + " </dev/null",
        &status);
    if (status != 0)
        throw std::runtime_error("lab.sh up failed:\n" + out);
    // Only lines of the form VLAB_name=value become settings, with the value taken after the first
    // '='. All other output is ignored.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (line.rfind("VLAB_", 0) == 0 && eq != std::string::npos)
            settings_[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

Lab::~Lab() {
    int status = 0;
    // A failed teardown is only printed, because a destructor cannot throw.
    std::string out = shell(script + " down --id " + id_, &status);
    if (status != 0)
        std::fprintf(stderr, "lab.sh down failed: %s\n", out.c_str());
}

void Lab::rebootGateway() const {
    int status = 0;
    std::string out = shell(script + " reboot --id " + id_ + " </dev/null", &status);
    if (status != 0)
        throw std::runtime_error("lab.sh reboot failed:\n" + out);
}

void Lab::moveGateway(int port) {
    int status = 0;
    std::string out =
        shell(script + " reboot --id " + id_ + " --port " + std::to_string(port) + " </dev/null", &status);
    if (status != 0)
        throw std::runtime_error("lab.sh reboot --port failed:\n" + out);
    // Keys that are printed again overwrite the old values, which is how location() follows the
    // new port. Keys not printed keep their values.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (line.rfind("VLAB_", 0) == 0 && eq != std::string::npos)
            settings_[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

const std::string& Lab::setting(const std::string& key) const {
    auto it = settings_.find(key);
    // A missing key throws instead of returning an empty text.
    if (it == settings_.end())
        throw std::runtime_error("lab.sh gave no " + key);
    return it->second;
}

const std::string& Lab::namespaceOf(Host host) const {
    switch (host) {
    case Host::Gateway:
        return setting("VLAB_GW_NS");
    case Host::Lan:
        return setting("VLAB_LAN_NS");
    case Host::Wan:
        break;
    }
    // Wan breaks out of the switch and is handled here, so every path returns a setting.
    return setting("VLAB_WAN_NS");
}

std::string Lab::run(Host host, const std::string& command, int* exitStatus) const {
    // Both the namespace and the command are quoted, so the command reaches sh -c as a single
    // argument.
    return shell("ip netns exec " + quote(namespaceOf(host)) + " sh -c " + quote(command) + " </dev/null",
                 exitStatus);
}

std::vector<Lab::Mapping> Lab::referenceListing() const {
    int status = 0;
    // Output without "ExternalIPAddress" is treated as a failed listing even when the exit status
    // is 0.
    std::string out = run(Host::Lan, "upnpc -u " + quote(location()) + " -l", &status);
    if (status != 0 || out.find("ExternalIPAddress") == std::string::npos)
        throw std::runtime_error("upnpc -l failed:\n" + out);
    // " 2 TCP  8080->10.77.0.2:80    'Web server' '' 0"
    static const std::regex row(
        R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([0-9.]+):(\d+)\s+'(.*)'\s+'(.*)'\s+(\d+)\s*$)");
    std::vector<Mapping> list;
    std::istringstream lines(out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        // Header and summary lines do not match and are skipped, and so would a row whose client
        // is not a dotted IPv4 address.
        if (!std::regex_match(line, m, row))
            continue;
        list.push_back(Mapping{m[1], std::stoi(m[2]), m[3], std::stoi(m[4]), m[5], m[6], std::stoi(m[7])});
    }
    return list;
}

std::string Lab::reachFromWan(int protocol, int externalPort, int internalPort, int waitMs) const {
    // Targets the gateway's external address on externalPort and expects the data to arrive from
    // VLAB_WAN_IP.
    return reach(namespaceOf(Host::Lan), namespaceOf(Host::Wan), protocol, setting("VLAB_EXT_IP"),
                 externalPort, internalPort, setting("VLAB_WAN_IP"), waitMs);
}

std::string Lab::reachFromWan6(int protocol, int internalPort, int waitMs) const {
    // Goes straight to the LAN host's IPv6 address, so the target port and the listening port are
    // both internalPort.
    return reach(namespaceOf(Host::Lan), namespaceOf(Host::Wan), protocol, setting("VLAB_LAN_IP6"),
                 internalPort, internalPort, setting("VLAB_WAN_IP6"), waitMs);
}

std::unique_ptr<UPnPRouter> LabTest::router(const SearchOptions& options) const {
    // Reads the router straight from the lab's location with the given search options, and init()
    // runs before it is returned.
    auto device = std::make_unique<UPnPDevice>();
    device->load(lab_->location().c_str());
    auto r = std::make_unique<UPnPRouter>(device.release(), options);
    r->init();
    return r;
}

std::vector<UPnPRouter::PortMapInfo> LabTest::listing(UPnPRouter& r) {
    // The router fills an Array, which is copied into a vector in the same order.
    Array<UPnPRouter::PortMapInfo> list;
    r.getPortMaps(list);
    return std::vector<UPnPRouter::PortMapInfo>(list.begin(), list.end());
}

} // namespace vel::lab
