// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>

namespace vel {

// Type tags only: no message, no cause. Raised by value, caught by reference.
class Exception {
public:
    Exception() = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    virtual ~Exception() = default;
};

class MemoryException : public Exception {};

// Carries the platform error code; the default constructor reads errno at the moment
// of construction, so build it right after the failing call.
class SocketException : public Exception {
public:
    SocketException() : m_code(errno) {}
    explicit SocketException(int code) : m_code(code) {}
    SocketException(const SocketException&) = default;
    SocketException& operator=(const SocketException&) = default;

    int code() const { return m_code; }

private:
    int m_code;
};

class BindException : public SocketException {
public:
    using SocketException::SocketException;
    BindException() = default;
};

class ConnectException : public SocketException {
public:
    using SocketException::SocketException;
    ConnectException() = default;
};

class NoRouteToHostException : public SocketException {
public:
    using SocketException::SocketException;
    NoRouteToHostException() = default;
};

class NoConnectionException : public SocketException {
public:
    using SocketException::SocketException;
    NoConnectionException() = default;
};

class UnknownHostException : public SocketException {
public:
    using SocketException::SocketException;
    UnknownHostException() = default;
};

class TimeoutException : public SocketException {
public:
    using SocketException::SocketException;
    TimeoutException() = default;
};

class IOException : public Exception {};

class HttpException : public Exception {};

// Control flow for relays and worker threads rather than errors.
class CloseChannelException : public Exception {};
class ThreadCreateException : public Exception {};
class ThreadStopException : public Exception {};

} // namespace vel
