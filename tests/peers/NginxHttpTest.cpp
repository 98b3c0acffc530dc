// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/HttpClient.h"

using namespace vel;

namespace {

// Each test gets its own nginx, running as a single foreground process on a free loopback port,
// and drives HttpClient against it. SetUp writes a config into a fresh temporary directory, forks
// and execs nginx, and polls the port until it accepts; it fails the test if the child exits or 5
// seconds pass. The connection test stops nginx before it reads access.log, then parses the four
// logged fields to confirm that both requests used one connection. TearDown calls stop() again,
// which does nothing once pid is -1, and removes the directory.
const char* const nginxBinary = "/usr/sbin/nginx";

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back before the
// socket is closed and the number goes into nginx's listen line.
unsigned short freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One nginx in the foreground as a single process, in a private directory,
// logging each request's connection serial and its count on that connection.
class NginxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping rather than failing keeps the suite green on hosts without nginx.
        if (::access(nginxBinary, X_OK) != 0)
            GTEST_SKIP() << "nginx is not installed";
        // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the directory path.
        char tmpl[] = "/tmp/velmora-nginx-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        port = freePort();
        std::ofstream conf(dir + "/nginx.conf");
        // daemon off and master_process off keep nginx as the forked child itself, so pid is the
        // process to signal and reap. Every pid, log and temp path points into dir. $connection is
        // the connection serial and $connection_requests is the request's number on it.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
             << "events { worker_connections 32; }\n"
             << "http {\n"
             << "  log_format conn '$connection $connection_requests $request_uri $status';\n"
             << "  access_log " << dir << "/access.log conn;\n"
             << "  client_body_temp_path " << dir << "/body;\n"
             << "  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
             << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n"
             << "  keepalive_timeout 30s;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    location = /hello { return 200 'hello from nginx'; }\n"
             << "    location = /old { return 301 /hello; }\n"
             << "  }\n"
             << "}\n";
        conf.close();
        pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child replaces itself with nginx, using dir as its prefix; _exit(127) stops a failed
        // exec from running the test's code in the child.
        if (pid == 0) {
            std::string c = dir + "/nginx.conf";
            ::execl(nginxBinary, nginxBinary, "-p", dir.c_str(), "-c", c.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // waitpid with WNOHANG returns 0 while nginx is alive, so any other result means it
        // exited, and error.log is shown.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!accepts(port)) {
            int status;
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "nginx exited: " << log("error.log");
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "nginx did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void TearDown() override {
        // Stopping first ensures nginx no longer writes into dir when it is removed; dir is still
        // empty if SetUp skipped before mkdtemp.
        stop();
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    void stop() {
        // SIGQUIT asks nginx to shut down gracefully, and the blocking waitpid reaps it; resetting
        // pid makes a second call a no-op.
        if (pid > 0) {
            ::kill(pid, SIGQUIT);
            int status;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    std::string log(const char* name) {
        // A missing file yields an empty string.
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    std::string dir;
    unsigned short port = 0;
    pid_t pid = -1;
};

std::string text(const Array<char>& a) {
    // An empty Array may have null data, so "" is used instead of constructing a string from null.
    return std::string(a.data() ? a.data() : "", a.count());
}

} // namespace

TEST_F(NginxFixture, TwoGetsShareOneConnection) {
    HttpClient client;
    Array<char> out;
    client.get(url("/hello").c_str(), &out);
    EXPECT_EQ(text(out), "hello from nginx");
    client.get(url("/hello").c_str(), &out);
    EXPECT_EQ(text(out), "hello from nginx");
    stop();
    std::istringstream lines(log("access.log"));
    std::vector<std::pair<std::string, std::string>> seen;
    std::string conn, count, uri, status;
    // Each log line gives four whitespace-separated fields; only the connection serial and the
    // request count are kept.
    while (lines >> conn >> count >> uri >> status)
        seen.emplace_back(conn, count);
    ASSERT_EQ(seen.size(), 2u) << log("access.log");
    // The same serial with counts 1 then 2 shows that the client reused its keep-alive connection
    // for the second get.
    EXPECT_EQ(seen[0].first, seen[1].first);
    EXPECT_EQ(seen[0].second, "1");
    EXPECT_EQ(seen[1].second, "2");
}

TEST_F(NginxFixture, RedirectIsFollowedAndMissingPageFails) {
    HttpClient client;
    Array<char> out;
    // /old answers 301 to /hello; the client follows it, and response() reports the final 200.
    client.get(url("/old").c_str(), &out);
    EXPECT_EQ(text(out), "hello from nginx");
    EXPECT_EQ(client.response().status(), 200);
    // /missing matches no location, so nginx sends 404; get throws, yet response() still holds
    // that status.
    EXPECT_THROW(client.get(url("/missing").c_str(), &out), HttpClient::BadResponseException);
    EXPECT_EQ(client.response().status(), 404);
}
