// The tunnel through the real squid as the upstream forwarding proxy, with
// Basic credentials.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/Exceptions.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"
#include "support/EchoServer.h"
#include "support/TunnelServer.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

void removeShm(const std::string& name) {
    glob_t g;
    if (glob(("/dev/shm/" + name + "-*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i)
            unlink(g.gl_pathv[i]);
    globfree(&g);
}

int instances = 0;

// squid on 127.0.0.1 that demands Basic credentials user:secret and only
// forwards to 127.0.0.1.
class BasicSquid {
public:
    BasicSquid() {
        char dirTemplate[] = "/tmp/velmora-tunnel-squid-XXXXXX";
        if (!mkdtemp(dirTemplate))
            return;
        dir = dirTemplate;
        name = "velmoratunnel" + std::to_string(getpid()) + std::to_string(++instances);
        port = freePort();
        passwd* proxyUser = getpwnam("proxy");
        if (!proxyUser || access("/usr/sbin/squid", X_OK) != 0) {
            why = "squid or its user is missing";
            return;
        }
        std::ofstream(dir + "/passwd") << "user:" << run("openssl passwd -apr1 secret") << "\n";
        std::ofstream(dir + "/squid.conf")
            << "http_port 127.0.0.1:" << port << "\n"
            << "pid_filename " << dir << "/squid.pid\n"
            << "cache_log " << dir << "/cache.log\n"
            << "access_log stdio:" << dir << "/access.log\n"
            << "cache_store_log none\ncache deny all\npinger_enable off\n"
            << "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
            << "coredump_dir " << dir << "\n"
            << "acl lo_dst dst 127.0.0.1\nhttp_access deny !lo_dst\n"
            << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir << "/passwd\n"
            << "acl authed proxy_auth REQUIRED\nhttp_access allow localhost authed\nhttp_access deny all\n";
        if (getuid() == 0) {
            for (const char* f : {"", "/passwd", "/squid.conf"})
                if (chown((dir + f).c_str(), proxyUser->pw_uid, proxyUser->pw_gid) != 0)
                    why = "cannot hand the directory to the proxy user";
        }
        removeShm(name);
        // Built before the fork: the child of a threaded process must not allocate.
        std::string conf = dir + "/squid.conf";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            (void)!chdir(dir.c_str());
            execl("/usr/sbin/squid", "squid", "-N", "-n", name.c_str(), "-f", conf.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !ready(); ++i)
            std::this_thread::sleep_for(50ms);
        if (!ready())
            why = "squid did not come up";
    }

    ~BasicSquid() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        removeShm(name);
        if (!dir.empty())
            run("rm -rf '" + dir + "'");
    }

    // Empty when squid answers.
    std::string why;
    int port = 0;

private:
    bool ready() {
        TcpSocket probe;
        try {
            probe.open();
            probe.connect("127.0.0.1", static_cast<unsigned short>(port));
            const char request[] = "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n";
            sendAll(probe.handle(), request, sizeof request - 1);
            char buf[16] = {};
            int n = receive(probe.handle(), buf, sizeof buf - 1, 2000);
            return n > 0 && std::string(buf).rfind("HTTP/", 0) == 0;
        } catch (Exception&) {
            return false;
        }
    }

    std::string dir;
    std::string name;
    pid_t pid = -1;
};

std::string echoed(TcpSocket& socket, const std::string& data) {
    std::thread writer([&] { sendAll(socket.handle(), data.data(), static_cast<int>(data.size())); });
    std::string back;
    std::string buf(65536, '\0');
    auto end = std::chrono::steady_clock::now() + 60s;
    try {
        while (back.size() < data.size() && std::chrono::steady_clock::now() < end) {
            int n = receive(socket.handle(), buf.data(), static_cast<int>(buf.size()), 100);
            back.append(buf.data(), static_cast<size_t>(n));
        }
    } catch (Exception&) {
    }
    writer.join();
    return back;
}

} // namespace

TEST(TunnelSquidTest, TunnelThroughSquidWithBasicCredentialsCarriesAMegabyteEachWay) {
    BasicSquid squid;
    if (!squid.why.empty())
        GTEST_SKIP() << squid.why;
    test::EchoServer echo;
    test::TunnelServer server;
    ProxyClient client;
    client.tunnelServerUrl = server.url().c_str();
    client.tunnelRetryDelay = 5;
    client.userName = "user";
    client.password = "secret";

    TcpSocket socket;
    client.connect(socket, "127.0.0.1", echo.port(), "127.0.0.1", static_cast<unsigned short>(squid.port),
                   ProxyClient::HttpTunnel);
    std::mt19937 gen(11);
    std::string data(1 << 20, '\0');
    for (char& c : data)
        c = static_cast<char>(gen());
    std::string back = echoed(socket, data);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);

    // Every tunnel request came through squid, which forwards in origin form.
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target.rfind("/tunnel?cmd=0&host=127.0.0.1&port=", 0), 0u);
    EXPECT_NE(requests.front().headers.count("via"), 0u);
    // The credentials are for squid alone.
    for (const auto& r : requests)
        EXPECT_EQ(r.headers.count("proxy-authorization"), 0u);
}

TEST(TunnelSquidTest, AWrongPasswordNeverOpensATunnel) {
    BasicSquid squid;
    if (!squid.why.empty())
        GTEST_SKIP() << squid.why;
    test::EchoServer echo;
    test::TunnelServer server;
    ProxyClient client;
    client.tunnelServerUrl = server.url().c_str();
    client.tunnelRetryDelay = 5;
    client.userName = "user";
    client.password = "wrong";

    TcpSocket socket;
    EXPECT_THROW(client.connect(socket, "127.0.0.1", echo.port(), "127.0.0.1",
                                static_cast<unsigned short>(squid.port), ProxyClient::HttpTunnel),
                 Exception);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(echo.connectionsAccepted(), 0);
}
