// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "http/HttpInputStream.h"
#include "net/TcpSocket.h"
#include "support/MemoryStream.h"

using namespace vel;

namespace {

struct BodyFixture : ::testing::Test {
    test::MemoryStream source;
    TcpSocket socket;
    HttpInputStream body;

    void SetUp() override {
        socket.open();
        body.setSource(&source);
    }
};

} // namespace

TEST_F(BodyFixture, KnownLengthStopsAtTheEnd) {
    // Each pass must reopen the socket, because the pass that does not keep the connection closes
    // it.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        source.text = "helloWORLD";
        source.pos = 0;
        source.reads = 0;
        if (!socket.isOpen())
            socket.open();
        body.setSource(&source);
        // Only 5 of the 10 source bytes belong to the body, so the source must be asked for at
        // most 5 bytes even though the buffer holds 100.
        body.setRemaining(5);
        body.setConnection(keep, &socket);

        char buf[100];
        int n = body.read(buf, 100, 1000);
        EXPECT_EQ(source.lastSize, 5);
        ASSERT_EQ(n, 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        // Reaching the known end detaches the connection, and the socket is closed only on the
        // pass that does not keep it.
        EXPECT_EQ(socket.isOpen(), keep);
        EXPECT_EQ(body.connection(), nullptr);
        // Once the body is used up, both read calls return -1 without asking the source again,
        // which the unchanged read count shows.
        int calls = source.reads;
        EXPECT_EQ(body.read(buf, 100, 1000), -1);
        EXPECT_EQ(body.readByte(1000), -1);
        EXPECT_EQ(source.reads, calls);
    }
}

TEST_F(BodyFixture, ReadByteCountsDown) {
    source.text = "ab";
    body.setRemaining(2);
    body.setConnection(false, &socket);
    // A negative timeout reaches the source as -1, so -5 is not passed through as given.
    EXPECT_EQ(body.readByte(-5), 'a');
    EXPECT_EQ(source.lastTimeout, -1);
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(body.readByte(), 'b');
    // The second byte uses up the two-byte length, and only then is the unkept socket closed.
    EXPECT_FALSE(socket.isOpen());
}

TEST_F(BodyFixture, UnknownLengthRunsToTheSourceEnd) {
    source.text = "xyz";
    body.setRemaining(-1);
    body.setConnection(false, &socket);
    char buf[64];
    // With no length, the whole 64-byte buffer is offered to the source, and the timeout of -7
    // again arrives as -1.
    EXPECT_EQ(body.read(buf, 64, -7), 3);
    EXPECT_EQ(source.lastSize, 64);
    EXPECT_EQ(source.lastTimeout, -1);
    EXPECT_EQ(body.read(buf, 64, 0), -1);
    EXPECT_TRUE(socket.isOpen()); // only close() ends such a body
    body.close();
    EXPECT_FALSE(socket.isOpen());
}

// A lost connection on a body of unknown length reads as a normal end, but on a body of known
// length it is an IOException; a timeout reaches the caller either way.
TEST_F(BodyFixture, SourceFailures) {
    char buf[8];
    struct Case {
        int remaining;
        std::function<void()> fail;
        int expect; // 0 timeout, 1 IOException, 2 returns -1
    } cases[] = {
        {-1, [] { throw NoConnectionException(); }, 2}, {5, [] { throw NoConnectionException(); }, 1},
        {5, [] { throw TimeoutException(); }, 0},       {-1, [] { throw TimeoutException(); }, 0},
        {-1, [] { throw IOException(); }, 1},
    };
    for (const Case& c : cases) {
        body.setSource(&source);
        body.setRemaining(c.remaining);
        body.setConnection(false, &socket);
        source.fail = c.fail;
        switch (c.expect) {
        case 0:
            EXPECT_THROW(body.read(buf, 8, 10), TimeoutException);
            EXPECT_THROW(body.readByte(10), TimeoutException);
            break;
        case 1:
            EXPECT_THROW(body.read(buf, 8, 10), IOException);
            EXPECT_THROW(body.readByte(10), IOException);
            break;
        case 2:
            EXPECT_EQ(body.read(buf, 8, 10), -1);
            EXPECT_EQ(body.readByte(10), -1);
            break;
        }
        // None of the failures closes the socket, whatever the read returned or threw.
        EXPECT_TRUE(socket.isOpen());
    }
    source.fail = [] { throw NoConnectionException(); };
    EXPECT_THROW(body.available(), IOException);
}

TEST_F(BodyFixture, AvailableAndClose) {
    source.text = "0123456789";
    body.setRemaining(3);
    // A known length caps the count at 3; with no length the source's own count, 10 here, is
    // reported.
    EXPECT_EQ(body.available(), 3);
    body.setRemaining(-1);
    EXPECT_EQ(body.available(), 10);

    body.setRemaining(2);
    body.setConnection(false, &socket);
    // Closing a body of known length before its end drops the source but leaves the unkept socket
    // open.
    body.close();
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(body.source(), nullptr);
    char buf[4];
    EXPECT_THROW(body.read(buf, 4, 0), IOException); // detached, not a crash
}
