// SPDX-License-Identifier: MIT
#pragma once

// The socket layer: thin, stateless functions over the platform's BSD sockets,
// IPv4 only. Every socket made here is non-blocking and close-on-exec; every wait
// is a poll bounded in milliseconds (any negative timeout means no limit). Errors
// become the socket exceptions of base/Exceptions.h carrying errno. Sends never
// raise SIGPIPE. A handle of 0 or below is no socket: functions given one raise
// SocketException (EBADF) instead of touching stdin.

#include "base/Exceptions.h"
#include "base/String.h"
#include "net/SocketAddress.h"

#include <cstdint>
#include <mutex>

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
// Shuts down both directions and closes; ignores 0 and -1; never raises.
int closeSocket(int handle);
void setBlocking(int handle, bool blocking);
int bytesAvailable(int handle);
int pendingSocketError(int handle);
void bindSocket(int handle, const SocketAddress& address);
void listenSocket(int handle, int backlog);

bool waitReadable(int handle, int timeoutMs);
bool waitWritable(int handle, int timeoutMs);

// Raises BindException, ConnectException (refused, address not available),
// NoRouteToHostException (timed out, unreachable), TimeoutException (the limit ran
// out while the attempt was in progress) or SocketException.
void connectSocket(int handle, const SocketAddress& address, int timeoutMs);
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

} // namespace vel
