// SPDX-License-Identifier: MIT
#include "Loopback.h"

#include "base/StdString.h"
#include "net/BufferedInputStream.h"
#include "net/Socket.h"
#include "net/SocketInputStream.h"
#include "net/TcpSocket.h"
#include "support/MemoryStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vel;
using nettest::Connection;
using nettest::Fd;

namespace {

using test::MemoryStream;

// A source whose every read throws TimeoutException, used to check how a buffer passes on source
// failures.
class ThrowingStream : public MemoryStream {
public:
    ThrowingStream() : MemoryStream("") {}
    int read(char*, int, int) override { throw TimeoutException(); }
};

} // namespace

// Each row lists readLine results in order; a three-byte line ending in \n fits limit 3, but the
// same line ending in \r\n does not.
TEST(ReadLine, TerminatorsAndLimits) {
    struct Case {
        std::string input;
        int limit;
        std::vector<std::string> lines; // then the end; "!" marks LineSizeLimitExceeded
    } cases[] = {
        {"abc\r\n", 0, {"abc", ""}},
        {"abc\n", 0, {"abc", ""}},
        {std::string("a\rb\n"), 0, {"a\rb"}},
        {"\r\r\n", 0, {"\r"}},
        {"\n\nx", 0, {"", "", "x", ""}},
        {"one\r\ntwo\nthree", 0, {"one", "two", "three", "", ""}},
        {std::string("a\0b\n", 4), 0, {std::string("a\0b", 3)}},
        {"abc\r\n", 3, {"!"}},
        {"abc\n", 3, {"abc", ""}},
        {"abcdef\n", 3, {"!", "!"}}, // the full buffer keeps failing
        {"ab", 0, {"ab", "", ""}},
        {"ab\nlonger\n", 5, {"ab", "!"}},
        {"abc\nde", 3, {"abc", "de", ""}},
        {"abcd\nx\n", 3, {"!", "abc", "x"}}, // the byte beyond the limit is taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input) + " limit " + std::to_string(c.limit));
        // Chunk 0: the source itself, read byte by byte; else a buffer scanned in blocks.
        for (int chunk : {0, 1, 3, 1 << 20}) {
            MemoryStream source(c.input, chunk);
            BufferedInputStream buffered(&source);
            InputStream& stream = chunk == 0 ? static_cast<InputStream&>(source) : buffered;
            stream.setLineSizeLimit(c.limit);
            // The limit set on a buffered stream must read back unchanged.
            EXPECT_EQ(stream.getLineSizeLimit(), c.limit);
            for (const std::string& expected : c.lines) {
                if (expected == "!")
                    EXPECT_THROW(stream.readLine(), InputStream::LineSizeLimitExceeded);
                else
                    EXPECT_EQ(str(stream.readLine()), expected);
            }
        }
    }
}

TEST(ReadLine, LineSizeLimitIsAnIOException) {
    MemoryStream source("toolong\n");
    source.setLineSizeLimit(2);
    // LineSizeLimitExceeded can be caught as an IOException.
    EXPECT_THROW(source.readLine(), IOException);
}

TEST(BufferedStream, ReadReturnsWhatIsBufferedWithoutWaiting) {
    MemoryStream source(std::string(31, 'q'));
    BufferedInputStream stream(&source);
    EXPECT_EQ(stream.readByte(), 'q');
    // One readByte pulls all 31 bytes into the buffer with a single source read, leaving 30
    // available.
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(stream.available(), 30);
    char buf[100];
    EXPECT_EQ(stream.read(buf, sizeof buf), 30);
    // The 30 buffered bytes are returned without another source read, even though 100 were asked
    // for.
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(stream.read(buf, sizeof buf), -1);
    EXPECT_EQ(stream.readByte(), -1);
}

TEST(BufferedStream, SourceFailurePassesThroughAndLeavesNothingBuffered) {
    MemoryStream good("abc");
    BufferedInputStream stream(&good);
    EXPECT_EQ(stream.readByte(), 'a');
    ThrowingStream bad;
    stream.setSource(&bad);
    // Switching sources drops the "bc" still buffered from the first one.
    EXPECT_EQ(stream.available(), 0);
    char buf[4];
    EXPECT_THROW(stream.read(buf, sizeof buf), TimeoutException);
    EXPECT_EQ(stream.available(), 0);
    stream.close();
    // close detaches the source; afterwards readByte reports the end with -1.
    EXPECT_EQ(stream.source(), nullptr);
    EXPECT_EQ(stream.readByte(), -1);
}

TEST(SocketStream, PeerClosedEndsBytesButFailsBlocks) {
    Connection c;
    SocketInputStream stream(c.client);
    nettest::sendRaw(c.server.get(), "ab");
    c.server.reset();
    EXPECT_EQ(stream.readByte(2000), 'a');
    EXPECT_EQ(stream.readByte(2000), 'b');
    // Once the peer has closed, a single-byte read reports the end with -1, but a block read
    // throws IOException.
    EXPECT_EQ(stream.readByte(2000), -1);
    char buf[8];
    EXPECT_THROW(stream.read(buf, sizeof buf, 2000), IOException);
    // Detaching leaves the socket open.
    stream.close();
    EXPECT_EQ(stream.readByte(), -1);
    EXPECT_THROW(stream.read(buf, sizeof buf), IOException);
    // A pending error of 0 shows the client socket was left alone by the close.
    EXPECT_EQ(pendingSocketError(c.client.handle()), 0);
}

TEST(SocketStream, NothingInTimeRaisesTimeout) {
    Connection c;
    SocketInputStream stream;
    stream.attach(c.client);
    char buf[8];
    // Unlike raw receive, a stream read with timeout 0 and no data throws TimeoutException.
    EXPECT_THROW(stream.read(buf, sizeof buf, 0), TimeoutException);
    EXPECT_THROW(stream.readByte(50), TimeoutException);
    EXPECT_EQ(stream.available(), 0);
    nettest::sendRaw(c.server.get(), "xyz");
    ASSERT_TRUE(waitReadable(c.client.handle(), 2000));
    // The three bytes are counted as available once they have arrived, before any read.
    EXPECT_EQ(stream.available(), 3);
    EXPECT_EQ(stream.read(buf, sizeof buf, 0), 3);
}

TEST(SocketStream, ReadLineHasOneDeadlineAndKeepsThePartialLine) {
    Connection c;
    // Sends one byte of "abc\n" every 300 ms, so the newline arrives about 900 ms after the start.
    nettest::Peer peer([fd = c.server.get()] {
        for (char ch : std::string("abc\n")) {
            nettest::sendRaw(fd, std::string(1, ch));
            nettest::sleepMs(300);
        }
    });
    SocketInputStream socketStream(c.client);
    BufferedInputStream stream(&socketStream);
    stream.setTimeout(500);
    // Each byte comes well within 500 ms, but the line as a whole does not.
    EXPECT_THROW(stream.readLine(), TimeoutException);
    stream.setTimeout(5000);
    // The bytes read before the timeout are not lost; the retry returns the whole line.
    EXPECT_EQ(str(stream.readLine()), "abc");
}

TEST(SocketStream, AnyNegativeTimeoutMeansNoLimit) {
    Connection c;
    nettest::Peer peer([fd = c.server.get()] {
        nettest::sendRaw(fd, "x");
        nettest::sleepMs(200);
        nettest::sendRaw(fd, "y\r\n");
    });
    SocketInputStream stream(c.client);
    // -7, like -1, means waiting without a limit, so the 200 ms gap inside the line does no harm.
    stream.setTimeout(-7);
    EXPECT_EQ(str(stream.readLine()), "xy");
}
