// SPDX-License-Identifier: MIT
#include "base/Exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TimeoutException built with an explicit code is caught through its SocketException base and
// still reports that code.
TEST(Exceptions, SocketFamilyCarriesTheCode) {
    try {
        throw vel::TimeoutException(ETIMEDOUT);
    } catch (const vel::SocketException& e) {
        EXPECT_EQ(e.code(), ETIMEDOUT);
    }

    // A socket family of -1 makes the call fail and set errno. The ConnectException reads errno
    // when it is constructed, and its copy keeps the code even after errno is reset to 0.
    ASSERT_EQ(::socket(-1, SOCK_STREAM, 0), -1);
    const int failed = errno;
    vel::ConnectException e; // right after the failing call
    EXPECT_EQ(e.code(), failed);
    errno = 0;
    vel::ConnectException copy(e);
    EXPECT_EQ(copy.code(), failed);
}

// Throws a default-constructed Thrown and reports whether a catch clause for Handler takes it,
// rather than the catch-all.
template <typename Thrown, typename Handler> bool caughtAs() {
    try {
        throw Thrown();
    } catch (const Handler&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(Exceptions, Tree) {
    EXPECT_TRUE((caughtAs<vel::TimeoutException, vel::SocketException>()));
    EXPECT_TRUE((caughtAs<vel::BindException, vel::Exception>()));
    EXPECT_TRUE((caughtAs<vel::NoConnectionException, vel::SocketException>()));
    EXPECT_TRUE((caughtAs<vel::MemoryException, vel::Exception>()));
    // IOException and SocketException are separate branches of the tree, vel exceptions are not
    // std::exception, and std::bad_alloc is not a vel::Exception.
    EXPECT_FALSE((caughtAs<vel::IOException, vel::SocketException>()));
    EXPECT_FALSE((caughtAs<vel::TimeoutException, vel::IOException>()));
    EXPECT_FALSE((caughtAs<vel::HttpException, std::exception>()));
    EXPECT_FALSE((caughtAs<std::bad_alloc, vel::Exception>()));
    EXPECT_TRUE((caughtAs<vel::ThreadStopException, vel::Exception>()));
}

} // namespace
