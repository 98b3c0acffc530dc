// SPDX-License-Identifier: MIT
#pragma once

// The socket layer: thin, stateless functions over the platform's BSD sockets, IPv4 apart
// from the native-address overloads below (which TcpSocket uses to reach IPv6 literals; names
// still resolve to IPv4 only). Every socket made here is non-blocking and close-on-exec; every
// wait is a poll bounded in milliseconds (any negative timeout means no limit). Errors become the
// socket exceptions of base/Exceptions.h carrying errno. Sends never raise SIGPIPE. A handle of 0
// or below is no socket: functions given one raise SocketException (EBADF) instead of touching
// stdin.

#include "base/Exceptions.h"
#include "base/String.h"
#include "net/SocketAddress.h"

#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vel {

// Held around every platform name lookup (the resolvers share process-wide state).
extern std::mutex resolverLock;

// Milliseconds on a monotonic clock; only differences are meaningful (deadlines).
std::int64_t currentTimeMillis();

// Nothing to prepare on this platform; kept so that owners can pair them.
void socketStartup();
int socketCleanup();
int lastSocketError();

int createSocket(bool stream);
// As createSocket(stream), for `family` (AF_INET or AF_INET6).
int createSocket(bool stream, int family);
// The address family of a socket (AF_INET, AF_INET6); 0 when it cannot be told.
int socketFamily(int handle);
// Shuts down both directions and closes; ignores 0 and -1; never raises.
int closeSocket(int handle);
void setBlocking(int handle, bool blocking);
int bytesAvailable(int handle);
int pendingSocketError(int handle);
void bindSocket(int handle, const SocketAddress& address);
// As bindSocket above, for a native address of `length` bytes (either family).
void bindSocket(int handle, const sockaddr* address, socklen_t length);
void listenSocket(int handle, int backlog);

bool waitReadable(int handle, int timeoutMs);
bool waitWritable(int handle, int timeoutMs);

// Raises BindException, ConnectException (refused, address not available),
// NoRouteToHostException (timed out, unreachable), TimeoutException (the limit ran
// out while the attempt was in progress) or SocketException.
void connectSocket(int handle, const SocketAddress& address, int timeoutMs);
// As connectSocket above, for a native address of `length` bytes (either family).
void connectSocket(int handle, const sockaddr* address, socklen_t length, int timeoutMs);
// 0 when the time ran out; the new socket is non-blocking.
int acceptConnection(int handle, SocketAddress& peer, int timeoutMs);
int sendAll(int handle, const char* data, int len);
// Returns the count sent, less than len when the time ran out.
int sendWithTimeout(int handle, const char* data, int len, int timeoutMs);
// 0 when the time ran out, else one receive of 1 to size bytes. NoConnectionException
// when the peer has closed (or size is 0 on a readable socket).
int receive(int handle, char* buf, int size, int timeoutMs);

// 0 when the socket did not become writable in time, else the count sent.
int sendDatagram(int handle, const SocketAddress& to, const char* data, int len, int timeoutMs = -1);
// 0 when the time ran out, else the datagram's length. An empty datagram raises
// NoConnectionException; one longer than size is dropped and raises SocketException
// (EMSGSIZE).
int receiveDatagram(int handle, SocketAddress& from, char* buf, int size, int timeoutMs);

SocketAddress localAddress(int handle);
SocketAddress peerAddress(int handle);
int peerPort(int handle);

// Network byte order. Dotted addresses bypass the resolver.
std::uint32_t resolveHost(const char* name);
// Exactly four dot-separated parts of one to three digits, each at most 255.
bool parseDottedQuad(const char* text, std::uint32_t& out);
String formatDottedQuad(std::uint32_t address);
String reverseLookup(std::uint32_t address);

// An IPv6 literal, bare or in brackets, with an optional zone ("fe80::1%eth0" or "fe80::1%2"),
// as a socket address with `port`; false for anything else. Nothing is looked up: a name is
// never an IPv6 literal.
bool parseIPv6Host(const char* text, unsigned short port, sockaddr_in6& out);

} // namespace vel
