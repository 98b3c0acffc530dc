// SPDX-License-Identifier: MIT
#pragma once

// A loopback TCP server for tests that plays a fixed script against each
// connection it accepts and records every byte it receives.
//
//     using vel::test::ScriptedServer;
//     using vel::test::Script;
//     ScriptedServer server({
//         Script().expect("\r\n\r\n").send("HTTP/1.0 200 OK\r\n\r\nhello").close(),
//         Script().expect("\r\n\r\n").drip("HTTP/1.0 200 OK\r\n", 50).stall(),
//     });
//     client.connect("127.0.0.1", server.port());
//     ...
//     ASSERT_TRUE(server.waitFinished(5000));
//     EXPECT_EQ(server.received(0), "GET / HTTP/1.0\r\n...");
//
// The server listens on 127.0.0.1 with a port chosen by the system. It serves
// connections one after the other, in the order they are accepted: the first
// accepted connection runs the first script, and so on. Connections beyond the
// last script are accepted and closed at once (recorded as empty). Every script
// ends by closing its connection, also when it has no close() step: the server
// sends FIN, then keeps reading (and recording) until the peer closes or stays
// silent for 200 ms, so unread input never turns the close into a reset; use
// reset() for that. Reading steps end early when the peer closes; the remaining
// steps still run (sends to a closed peer are ignored). The destructor stops the
// server and joins its thread without waiting for unfinished steps.

#include "support/LoopbackListener.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::test {

class Script {
public:
    // Reads until `marker` has been received (everything read is recorded).
    Script& expect(std::string marker);
    // Reads exactly n bytes.
    Script& read(std::size_t n);
    // Reads until the peer closes its sending side.
    Script& readToEnd();
    Script& send(std::string bytes);
    // Sends one byte at a time with a pause of pauseMs before each byte after the first.
    Script& drip(std::string bytes, int pauseMs);
    Script& delay(int ms);
    // Keeps the connection open without reading for ms milliseconds; -1 until the server stops.
    Script& stall(int ms = -1);
    // Sends FIN but keeps the connection open for the next steps.
    Script& shutdownWrite();
    // Ends the connection with a reset instead of an orderly close.
    Script& reset();
    Script& close();

    struct Step {
        enum Kind { Expect, Read, ReadToEnd, Send, Drip, Delay, Stall, ShutdownWrite, Reset, Close };
        Kind kind;
        std::string bytes;
        std::size_t count = 0;
        int ms = 0;
    };
    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Script> scripts);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const { return listener_.port(); }

    // Bytes received so far on the n-th accepted connection (empty if none yet).
    std::string received(std::size_t connection = 0) const;
    int connectionsAccepted() const;
    // True once every script has run to its end; false if timeoutMs passed first.
    bool waitFinished(int timeoutMs);
    // Stops serving: unfinished steps are abandoned and open connections closed.
    void stop();

private:
    void run();
    bool serve(int fd, const Script& script, std::size_t index);
    void closeGently(int fd, std::size_t index);
    bool readUntil(int fd, std::size_t index, const std::string& marker, std::size_t count, bool toEnd);
    void sendBytes(int fd, const char* data, std::size_t len);
    bool pause(int ms);
    void record(std::size_t index, const char* data, std::size_t len);

    std::vector<Script> scripts_;
    LoopbackListener listener_{"ScriptedServer"};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> received_;
    std::size_t finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vel::test
