// SPDX-License-Identifier: MIT
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel {

// Defined here and held by resolveHost, reverseLookup and parseIPv6Host for the whole platform
// call, including freeaddrinfo.
std::mutex resolverLock;

namespace {

// Which call failed; raise reads the same errno differently per call, so the caller must pass the
// right one.
enum class Op { Bind, Listen, Connect, Transfer };

// Maps errno and operation to the narrowest exception, and falls back to SocketException. For
// example, EADDRINUSE raises BindException from bind, listen or connect but plain SocketException
// during a transfer, and ECONNREFUSED is a ConnectException only from connect.
[[noreturn]] void raise(int err, Op op) {
    switch (err) {
    case EADDRINUSE:
        if (op != Op::Transfer)
            throw BindException(err);
        break;
    case EADDRNOTAVAIL:
        if (op == Op::Bind)
            throw BindException(err);
        if (op == Op::Connect)
            throw ConnectException(err);
        break;
    case ECONNREFUSED:
        if (op == Op::Connect)
            throw ConnectException(err);
        break;
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        if (op == Op::Connect || op == Op::Transfer)
            throw NoRouteToHostException(err);
        break;
    default:
        break;
    }
    throw SocketException(err);
}

// 0 and every negative value are refused, so a holder's "no socket" 0 never reaches a system call
// on stdin.
void checkHandle(int handle) {
    if (handle <= 0)
        throw SocketException(EBADF);
}

// A null buffer passes only with length 0, so callers may send or receive nothing through a null
// pointer.
void checkBuffer(const void* p, int len) {
    if (len < 0 || (len > 0 && !p))
        throw SocketException(EINVAL);
}

// EINTR counts as would-block, so callers go back to waiting or retrying instead of raising.
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Holders use 0 for "no socket", so a socket must never land on descriptor 0
// (possible when stdin was closed).
int avoidZero(int fd) {
    if (fd != 0)
        return fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor of at least 1 and keeps close-on-exec.
    // Non-blocking mode is a file status flag, so the copy shares it.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (moved < 0)
        throw SocketException(err);
    return moved;
}

// On the monotonic clock, so a change of wall time does not stretch or cut a limit.
std::int64_t deadlineAfter(int timeoutMs) {
    return currentTimeMillis() + timeoutMs;
}

// Time left until deadline, which may be negative once it has passed.
int remainingMs(std::int64_t deadline) {
    std::int64_t left = deadline - currentTimeMillis();
    // Clamped before narrowing so that a distant deadline cannot wrap into a negative value, which
    // callers read as "expired".
    return static_cast<int>(std::clamp<std::int64_t>(left, INT_MIN, INT_MAX));
}

// Polls one handle; true when any of events (or an error or hang-up) is reported.
bool waitFor(int handle, short events, int timeoutMs) {
    checkHandle(handle);
    // A negative limit becomes poll's -1, which means waiting without end; no deadline is kept
    // then.
    bool limited = timeoutMs >= 0;
    std::int64_t deadline = limited ? deadlineAfter(timeoutMs) : 0;
    int wait = limited ? timeoutMs : -1;
    for (;;) {
        pollfd p{handle, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) {
            // POLLNVAL means the handle is not open, so it is reported as EBADF rather than as
            // readiness.
            if (p.revents & POLLNVAL)
                throw SocketException(EBADF);
            return true;
        }
        if (n == 0)
            return false;
        if (errno != EINTR)
            throw SocketException();
        if (limited)
            wait = std::max(0, remainingMs(deadline));
    }
}

// Waits until handle is readable, then makes one attempt. An attempt returns false
// when the wake-up was spurious (nothing to take after all); the wait then resumes
// within what is left of the limit. 0 when the time runs out.
template <typename Attempt> int whenReadable(int handle, int timeoutMs, Attempt attempt) {
    bool limited = timeoutMs >= 0;
    std::int64_t deadline = limited ? deadlineAfter(timeoutMs) : 0;
    // Passed as given: waitReadable itself treats a negative value as no limit.
    int wait = timeoutMs;
    for (;;) {
        if (!waitReadable(handle, wait))
            return 0;
        int result = 0;
        if (attempt(result))
            return result;
        if (limited) {
            // Recomputed after each spurious wake-up. With a 500 ms limit and an empty wake-up at
            // 480 ms, the next wait is 20 ms; once the value is negative the call gives 0.
            wait = remainingMs(deadline);
            if (wait < 0)
                return 0;
        }
    }
}

// The outcome of one receive: the count, or false for would-block; the peer's close
// and real failures raise.
bool received(ssize_t n, int& count) {
    if (n > 0) {
        count = static_cast<int>(n);
        return true;
    }
    // A zero-length recv on a stream means the peer closed in order; it is also the result when
    // size is 0.
    if (n == 0)
        throw NoConnectionException();
    if (!wouldBlock(errno))
        raise(errno, Op::Transfer);
    return false;
}

// One send of the rest; would-block counts as nothing sent.
int sendOnce(int handle, const char* data, int len, int flags = 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. The would-block
    // result of 0 makes callers wait for writability.
    ssize_t n = ::send(handle, data, static_cast<size_t>(len), MSG_NOSIGNAL | flags);
    if (n >= 0)
        return static_cast<int>(n);
    if (wouldBlock(errno))
        return 0;
    // raise never returns, so this path needs no return value.
    raise(errno, Op::Transfer);
}

} // namespace

std::int64_t currentTimeMillis() {
    using namespace std::chrono;
    // The steady clock's epoch is arbitrary, so only differences between two readings are used.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void socketStartup() {}

int socketCleanup() {
    return 0;
}

int lastSocketError() {
    return errno;
}

int createSocket(bool stream) {
    return createSocket(stream, AF_INET);
}

int createSocket(bool stream, int family) {
    // The flags are set at creation, so there is no window in which the socket is blocking or can
    // leak into a child process. Every later wait therefore goes through poll.
    int fd = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw SocketException();
    return avoidZero(fd);
}

int closeSocket(int handle) {
    if (handle == 0 || handle == -1)
        return 0;
    // errno is saved so that a failing shutdown (for example, on a socket that never connected)
    // does not change what the caller sees; only close's own result and errno remain.
    int saved = errno;
    // Both directions in one call: a second call would only fail once the peer has closed.
    ::shutdown(handle, SHUT_RDWR);
    errno = saved;
    return ::close(handle);
}

void setBlocking(int handle, bool blocking) {
    checkHandle(handle);
    int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0)
        throw SocketException();
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The flags are written only when they differ, which saves a system call when the mode is
    // already right.
    if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) < 0)
        throw SocketException();
}

int bytesAvailable(int handle) {
    checkHandle(handle);
    int n = 0;
    // FIONREAD gives the count of bytes queued for reading now, which may be 0.
    if (::ioctl(handle, FIONREAD, &n) < 0)
        throw SocketException();
    return n;
}

int pendingSocketError(int handle) {
    checkHandle(handle);
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call after a failure returns 0.
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        throw SocketException();
    return err;
}

void bindSocket(int handle, const SocketAddress& address) {
    checkHandle(handle);
    // nativeSize is the size of sockaddr_in, so this overload binds IPv4 addresses only.
    if (::bind(handle, address.native(), SocketAddress::nativeSize) < 0)
        raise(errno, Op::Bind);
}

void bindSocket(int handle, const sockaddr* address, socklen_t length) {
    checkHandle(handle);
    if (::bind(handle, address, length) < 0)
        raise(errno, Op::Bind);
}

int socketFamily(int handle) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Unlike most functions here it never raises: a bad handle or a failing getsockname gives 0,
    // which TcpSocket::connect reads as a family mismatch.
    if (handle <= 0 || ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return 0;
    return address.ss_family;
}

void listenSocket(int handle, int backlog) {
    checkHandle(handle);
    if (::listen(handle, backlog) < 0)
        raise(errno, Op::Listen);
}

bool waitReadable(int handle, int timeoutMs) {
    return waitFor(handle, POLLIN, timeoutMs);
}

bool waitWritable(int handle, int timeoutMs) {
    return waitFor(handle, POLLOUT, timeoutMs);
}

void connectSocket(int handle, const SocketAddress& address, int timeoutMs) {
    connectSocket(handle, address.native(), SocketAddress::nativeSize, timeoutMs);
}

void connectSocket(int handle, const sockaddr* address, socklen_t length, int timeoutMs) {
    checkHandle(handle);
    bool limited = timeoutMs >= 0;
    std::int64_t deadline = limited ? deadlineAfter(timeoutMs) : 0;
    int err = 0;
    // A non-blocking connect can finish at once; it usually gives EINPROGRESS instead.
    if (::connect(handle, address, length) == 0)
        return;
    err = errno;
    // EISCONN means an earlier attempt on this socket has already completed.
    if (err == EISCONN)
        return;
    // EAGAIN is not "in progress" here: for TCP it means no local port was free.
    bool inProgress = err == EINPROGRESS || err == EALREADY || err == EINTR;
    // Steps of 100 ms so that an attempt without limit still notices a late error. A
    // pending error always wakes the poll (POLLERR), so only a wake-up that reports one
    // needs the error read; writable without it is connected.
    int remaining = limited ? timeoutMs : 0;
    // Without a limit, remaining stays 0 and is never recomputed, so only success or an error ends
    // the loop. With a 250 ms limit, the polls last 100, 100 and 50 ms, then one more of 0 ms, and
    // the next reading of a negative value ends in TimeoutException.
    while (inProgress && remaining >= 0) {
        pollfd p{handle, POLLOUT, 0};
        int n = ::poll(&p, 1, limited ? std::min(remaining, 100) : 100);
        // An interrupted poll falls through to the recomputation of the remaining time and polls
        // again.
        if (n < 0 && errno != EINTR)
            throw SocketException();
        if (n > 0 && (p.revents & POLLNVAL))
            throw SocketException(EBADF);
        if (n > 0 && (p.revents & (POLLERR | POLLHUP))) {
            err = pendingSocketError(handle);
            // A zero SO_ERROR after POLLERR or POLLHUP keeps the attempt in progress. A nonzero
            // one ends the loop and is raised below as a connect error.
            inProgress = err == 0;
        } else if (n > 0 && (p.revents & POLLOUT)) {
            return;
        }
        if (limited)
            remaining = remainingMs(deadline);
    }
    if (inProgress)
        throw TimeoutException();
    // Also reached directly when connect failed at once with an error other than in-progress, for
    // example ECONNREFUSED or EAGAIN.
    raise(err, Op::Connect);
}

int acceptConnection(int handle, SocketAddress& peer, int timeoutMs) {
    checkHandle(handle);
    return whenReadable(handle, timeoutMs, [&](int& accepted) {
        SocketAddress from;
        socklen_t len = SocketAddress::nativeSize;
        // accept4 makes the new socket non-blocking and close-on-exec in the same call, matching
        // createSocket.
        int fd = ::accept4(handle, from.native(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The waiting connection may have been reset before we took it.
            if (wouldBlock(errno) || errno == ECONNABORTED)
                return false;
            throw SocketException();
        }
        // peer is written only when a connection was taken, so on timeout it keeps its previous
        // value.
        peer = from;
        accepted = avoidZero(fd);
        return true;
    });
}

int sendAll(int handle, const char* data, int len) {
    checkHandle(handle);
    checkBuffer(data, len);
    if (len == 0)
        return 0;
    // Try first and wait only when the socket is full: a fresh connection takes the
    // whole request at once.
    int sent = sendOnce(handle, data, len, MSG_DONTWAIT);
    while (sent < len) {
        // Waits without limit: the function either sends all len bytes or raises.
        waitWritable(handle, -1);
        sent += sendOnce(handle, data + sent, len - sent);
    }
    return len;
}

int sendWithTimeout(int handle, const char* data, int len, int timeoutMs) {
    if (timeoutMs < 0)
        return sendAll(handle, data, len);
    checkHandle(handle);
    checkBuffer(data, len);
    if (len == 0)
        return 0;
    // The deadline starts only after this first try, so a send that fits at once never reads the
    // clock.
    int sent = sendOnce(handle, data, len, MSG_DONTWAIT);
    if (sent == len)
        return sent;
    std::int64_t deadline = deadlineAfter(timeoutMs);
    int remaining = timeoutMs;
    while (sent < len && remaining >= 0) {
        // A false result means the limit ran out; the partial count is returned instead of
        // raising.
        if (!waitWritable(handle, remaining))
            break;
        sent += sendOnce(handle, data + sent, len - sent);
        remaining = remainingMs(deadline);
    }
    return sent;
}

int receive(int handle, char* buf, int size, int timeoutMs) {
    checkHandle(handle);
    checkBuffer(buf, size);
    return whenReadable(handle, timeoutMs, [&](int& count) {
        // One recv, which may return fewer bytes than size.
        return received(::recv(handle, buf, static_cast<size_t>(size), 0), count);
    });
}

int sendDatagram(int handle, const SocketAddress& to, const char* data, int len, int timeoutMs) {
    checkHandle(handle);
    checkBuffer(data, len);
    // The wait comes first because a datagram leaves whole or not at all; a would-block result
    // after it still reports 0.
    if (!waitWritable(handle, timeoutMs))
        return 0;
    ssize_t n = ::sendto(handle, data, static_cast<size_t>(len), MSG_NOSIGNAL, to.native(),
                         SocketAddress::nativeSize);
    if (n >= 0)
        return static_cast<int>(n);
    if (wouldBlock(errno))
        return 0;
    raise(errno, Op::Transfer);
}

int receiveDatagram(int handle, SocketAddress& from, char* buf, int size, int timeoutMs) {
    checkHandle(handle);
    checkBuffer(buf, size);
    return whenReadable(handle, timeoutMs, [&](int& count) {
        SocketAddress sender;
        socklen_t len = SocketAddress::nativeSize;
        // MSG_TRUNC makes the platform report the full length of a datagram it cut.
        ssize_t n = ::recvfrom(handle, buf, static_cast<size_t>(size), MSG_TRUNC, sender.native(), &len);
        // By then the datagram has been taken off the queue, so its contents are lost.
        if (n > size)
            throw SocketException(EMSGSIZE);
        // The sender is recorded even for an empty datagram, before received raises for it.
        if (n >= 0)
            from = sender;
        return received(n, count);
    });
}

SocketAddress localAddress(int handle) {
    SocketAddress address;
    socklen_t len = SocketAddress::nativeSize;
    if (handle <= 0 || ::getsockname(handle, address.native(), &len) < 0)
        return SocketAddress();
    return address;
}

SocketAddress peerAddress(int handle) {
    SocketAddress address;
    socklen_t len = SocketAddress::nativeSize;
    if (handle <= 0 || ::getpeername(handle, address.native(), &len) < 0)
        return SocketAddress();
    return address;
}

// 0 when the socket has no peer, because peerAddress then returns the default address.
int peerPort(int handle) {
    return peerAddress(handle).port();
}

bool parseDottedQuad(const char* text, std::uint32_t& out) {
    if (!text)
        return false;
    unsigned char bytes[4];
    int part = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return false;
            value = value * 10 + (*p - '0');
            ++p;
        }
        // The part > 3 check stops a fifth part before bytes is written past its end. Both
        // "1.2.3.4." (empty last part) and "1.2.3" (three parts) end in false.
        if (digits == 0 || value > 255 || part > 3)
            return false;
        bytes[part++] = static_cast<unsigned char>(value);
        if (*p == '\0')
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    if (part != 4)
        return false;
    std::memcpy(&out, bytes, 4);
    return true;
}

String formatDottedQuad(std::uint32_t address) {
    unsigned char b[4];
    // The reverse of parseDottedQuad: the memory bytes are printed in order, so network-order
    // input prints as written.
    std::memcpy(b, &address, 4);
    String text;
    format(text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

std::uint32_t resolveHost(const char* name) {
    std::uint32_t address;
    // A dotted address is checked before the lock is taken, so literals never wait behind a slow
    // name lookup.
    if (parseDottedQuad(name, address))
        return address;
    // A null or empty name fails with EINVAL without a lookup.
    if (!name || !*name)
        throw UnknownHostException(EINVAL);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    std::lock_guard lock(resolverLock);
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || !result)
        throw UnknownHostException();
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        // The first IPv4 result wins; the length check keeps the cast within the returned address.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            ::freeaddrinfo(result);
            return address;
        }
    }
    ::freeaddrinfo(result);
    throw UnknownHostException();
}

String reverseLookup(std::uint32_t address) {
    SocketAddress where;
    where.setAddress(address);
    char host[NI_MAXHOST];
    std::lock_guard lock(resolverLock);
    // NI_NAMEREQD makes the call fail instead of returning the numeric form when no name is known.
    if (::getnameinfo(where.native(), SocketAddress::nativeSize, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        throw UnknownHostException();
    return String(host);
}

bool parseIPv6Host(const char* text, unsigned short port, sockaddr_in6& out) {
    if (!text)
        return false;
    std::size_t length = std::strlen(text);
    // The brackets are stripped only as a pair; "[::1" keeps its bracket and then fails to parse.
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
        ++text;
        length -= 2;
    }
    // An address with a dotted tail (45) and the longest interface name fit well within this.
    char buffer[96];
    // The colon test rejects IPv4 literals and names before the resolver is reached.
    if (length == 0 || length >= sizeof buffer || !std::memchr(text, ':', length) ||
        std::memchr(text, '\0', length))
        return false;
    // The copy gives getaddrinfo a string that ends where the text inside the brackets ends.
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST refuses any text that is not an address literal, so no name query can start
    // here.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    // Numeric only, but a zone name is read through the platform's interface table.
    std::lock_guard lock(resolverLock);
    if (::getaddrinfo(buffer, nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    for (addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            // The whole sockaddr_in6 is copied, so the scope id from a zone such as "%eth0" is
            // kept; only the port is then set.
            std::memcpy(&out, ai->ai_addr, sizeof out);
            out.sin6_port = htons(port);
            found = true;
        }
    }
    ::freeaddrinfo(result);
    return found;
}

} // namespace vel
