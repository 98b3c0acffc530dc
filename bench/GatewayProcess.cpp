// SPDX-License-Identifier: MIT
#include "GatewayProcess.h"

#include "support/FakeGateway.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::bench {

namespace {

// Runs in the child: serves until the parent closes its end of the pipe.
[[noreturn]] void serve(int mappings, int toParent, int fromParent) {
    // The child is killed if the parent dies, so a crashed benchmark leaves no gateway serving.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    {
        test::FakeGateway gw;
        gw.setDescription(test::FakeGateway::description(
            {test::FakeGateway::service(test::FakeGateway::ipType, test::FakeGateway::ipPath)}, "",
            "Benchmark Gateway"));
        gw.setExternalIP(test::FakeGateway::ipPath, "203.0.113.7");
        for (int i = 0; i < mappings; ++i) {
            std::string port = std::to_string(10000 + i);
            gw.addMapping(test::FakeGateway::ipPath,
                          {"", port, "TCP", port, "192.168.1.2", "1", "mapping " + std::to_string(i), "0"});
        }
        // The port is sent as one decimal line; the parent reads up to the newline.
        std::string port = std::to_string(gw.port()) + "\n";
        // A short write ends the child with status 1; the parent then reads an empty line and
        // throws.
        if (write(toParent, port.data(), port.size()) != static_cast<ssize_t>(port.size()))
            _exit(1);
        close(toParent);
        for (;;) {
            pollfd p{fromParent, POLLIN, 0};
            // Wakes on data or hang-up (the parent closing pipe_ makes r positive), or every 100
            // ms. EINTR keeps serving; any other error stops.
            int r = poll(&p, 1, 100);
            if (r > 0 || (r < 0 && errno != EINTR))
                break;
            // The gateway records every request; a long run must not fill the memory.
            gw.clearRequests();
        }
    }
    // _exit runs after gw's destructor at the end of the block, and skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(0);
}

} // namespace

GatewayProcess::GatewayProcess(int mappings) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Flushed before fork, so the child's copy of the stdio buffers starts empty.
    std::fflush(nullptr);
    child_ = fork();
    if (child_ < 0)
        throw std::runtime_error("fork failed");
    if (child_ == 0) {
        close(up[0]);
        close(down[1]);
        serve(mappings, up[1], down[0]);
    }
    // The parent closes the ends it does not use, so the read below sees end of file if the child
    // exits without writing.
    close(up[1]);
    close(down[0]);
    pipe_ = down[1];
    std::string line;
    char c;
    // Reads one character at a time until a newline, end of file or error.
    while (read(up[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(up[0]);
    if (line.empty())
        throw std::runtime_error("the fake gateway did not start");
    std::string base = "http://127.0.0.1:" + line;
    location_ = base + test::FakeGateway::descriptionPath;
    controlURL_ = base + test::FakeGateway::ipPath;
}

GatewayProcess::~GatewayProcess() {
    // Closing pipe_ is the child's signal to stop serving. It must come before waitpid, or waitpid
    // would wait on a child that never leaves its loop.
    if (pipe_ >= 0)
        close(pipe_);
    if (child_ > 0) {
        int status;
        // Retries when a signal interrupts the wait, then reaps the child.
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace vel::bench
