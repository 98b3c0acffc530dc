// SPDX-License-Identifier: MIT
#include "ProxyPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vel::test {

namespace {

using Clock = std::chrono::steady_clock;

// argv for execv, built before fork: the child of a threaded process must not allocate.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    // The pointers borrow from the strings in argv, so argv must outlive the result; the trailing
    // nullptr ends the list as execv requires.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Returns a connected socket that the caller must close, or -1 if socket or connect fails.
int connectLoopback(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs a command to its end with output discarded; its exit status, or -1.
int runQuietly(const std::vector<std::string>& argv, const std::string& input = "") {
    // input reaches the child's stdin through a pipe, while its stdout and stderr go to /dev/null.
    std::vector<char*> args = argvOf(argv);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // O_CLOEXEC on both pipe ends means the originals close at exec, leaving the child only
        // its duplicated fd 0.
        dup2(in[0], 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (pid < 0) {
        close(in[1]);
        return -1;
    }
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // The child sees an empty input and fails on its own.
    }
    // Closing the write end gives the child end-of-file after the input, so a command reading
    // stdin can finish.
    close(in[1]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // Only a normal exit yields its status; death by a signal or a failed waitpid gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the command's stdout with trailing newlines stripped, or "" if the pipe cannot be
// created; stderr is left alone.
std::string capture(const std::vector<std::string>& argv) {
    std::vector<char*> args = argvOf(argv);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end-of-file while a writer
    // remained. If fork failed, this closes the only writer, so read ends at once and the result
    // is "".
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(n));
    close(out[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    // For example, "hash\n" or "hash\r\n" becomes "hash".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Gives the directory and everything beneath it to user's uid and gid; false for an unknown user,
// any failed chown, or an iteration error left in ec.
bool chownTree(const std::string& path, const char* user) {
    passwd* pw = getpwnam(user);
    if (!pw)
        return false;
    std::error_code ec;
    if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
        if (chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return false;
    return !ec;
}

} // namespace

bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& logFile) {
    // Stopping first means one object tracks at most one child.
    stop();
    std::vector<char*> args = argvOf(argv);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The child appends its stdout and stderr to the log, and stdin reads from /dev/null.
        int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // A new process group whose id equals the child's pid lets stop() signal the peer's
        // helpers through kill(-pid_).
        setpgid(0, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    // True means only that fork succeeded; a failed exec shows up later as exit status 127.
    pid_ = pid;
    return true;
}

bool PeerProcess::running() {
    if (pid_ <= 0)
        return false;
    int status;
    // An exited child is reaped here and pid_ is cleared, so a later stop() does nothing; a
    // waitpid error still counts as running.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void PeerProcess::stop() {
    if (pid_ <= 0)
        return;
    // SIGTERM first, polled every 10 ms for up to 10 seconds, then SIGKILL and a blocking wait.
    kill(pid_, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(10);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Helpers the peer left behind share its process group.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/velmora-peer-XXXXXX";
    // On failure path_ stays empty, which callers check through path().
    if (char* p = mkdtemp(tmpl))
        path_ = p;
    // mkdtemp creates the directory as 0700; 0755 lets other users traverse it.
    if (!path_.empty())
        chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
}

void TempDir::write(const std::string& name, const std::string& content) const {
    // Creates or truncates the file; write failures go unreported.
    std::ofstream(file(name)) << content;
}

unsigned short unusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    // Returns 0 if creating, binding or reading back the socket fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool waitAccepting(unsigned short port, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The do-while tries at least once, even when timeoutMs is 0 or negative.
    do {
        int fd = connectLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    return false;
}

bool haveExecutable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- squid ----

SquidPeer::SquidPeer(Auth auth, const std::string& user, const std::string& password) {
    const std::string squid = "/usr/sbin/squid";
    // Each failed precondition sets skip_ and returns, leaving no process started; the destructors
    // still run.
    if (!haveExecutable(squid)) {
        skip_ = "squid is not installed";
        return;
    }
    if (geteuid() != 0) {
        skip_ = "squid needs root to hand its files to the proxy user";
        return;
    }
    if (dir_.path().empty()) {
        skip_ = "no temporary directory";
        return;
    }
    // Mixing the pid with a port number gives concurrent runs different squid service names, which
    // also prefix the shared-memory entries removeSharedMemory deletes; port_ comes from a
    // separate call.
    name_ = "velmora" + std::to_string(getpid()) + "x" + std::to_string(unusedPort());
    port_ = unusedPort();

    std::string access = "http_access allow localhost\n";
    std::string authConf;
    if (auth == Basic) {
        // openssl prints an apr1 hash of the password; empty output means openssl is missing or
        // failed.
        std::string hash = capture({"/usr/bin/openssl", "passwd", "-apr1", password});
        if (hash.empty()) {
            skip_ = "openssl cannot hash the Basic password";
            return;
        }
        // basic_ncsa_auth reads user:hash, while digest.pw below holds the password in plain text.
        dir_.write("basic.pw", user + ":" + hash + "\n");
        authConf = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir_.file("basic.pw") +
                   "\nauth_param basic children 2\nauth_param basic realm velmora\n";
    } else if (auth == Digest) {
        dir_.write("digest.pw", user + ":" + password + "\n");
        authConf = "auth_param digest program /usr/lib/squid/digest_file_auth " + dir_.file("digest.pw") +
                   "\nauth_param digest children 2\nauth_param digest realm velmora\n";
    } else if (auth == Ntlm) {
        authConf = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n";
    }
    // With any auth scheme, localhost clients must also authenticate; without one, localhost alone
    // is allowed.
    if (auth != None)
        access = "acl authed proxy_auth REQUIRED\nhttp_access allow localhost authed\n";

    std::string conf =
        "http_port 127.0.0.1:" + std::to_string(port_) + "\n" + "pid_filename " + dir_.file("squid.pid") +
        "\n" + "cache_log " + dir_.file("cache.log") + "\n" + "access_log stdio:" + dir_.file("access.log") +
        "\n" + "coredump_dir " + dir_.path() + "\n" +
        "cache_store_log none\ncache deny all\npinger_enable off\n"
        "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n" +
        authConf + "acl lo_dst dst 127.0.0.1\nhttp_access deny !lo_dst\n" + access + "http_access deny all\n";
    dir_.write("squid.conf", conf);
    // The skip reason describes squid handing its files to the proxy user, so the whole directory
    // goes to that user.
    if (!chownTree(dir_.path(), "proxy")) {
        skip_ = "cannot hand the squid directory to the proxy user";
        return;
    }
    // Segments left over under this name are removed before squid starts.
    removeSharedMemory();
    // -N keeps squid in the foreground, so PeerProcess holds squid's own pid; -n sets the service
    // name.
    if (!process_.start({squid, "-N", "-n", name_, "-f", dir_.file("squid.conf")}, dir_.file("squid.out"))) {
        skip_ = "squid could not be started";
        return;
    }
    if (!waitServing(10000))
        skip_ = "squid did not start serving: " + log();
}

SquidPeer::~SquidPeer() {
    // The process goes first, so its shared memory is no longer in use when deleted.
    process_.stop();
    removeSharedMemory();
}

std::string SquidPeer::log() const {
    return readFile(dir_.file("cache.log")) + readFile(dir_.file("squid.out"));
}

void SquidPeer::removeSharedMemory() {
    // name_ stays empty when the constructor returned before choosing one, so nothing is touched.
    if (name_.empty())
        return;
    std::error_code ec;
    // rfind at position 0 is a prefix test: only /dev/shm entries starting with name_ + "-cf__"
    // are removed.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
        if (entry.path().filename().string().rfind(name_ + "-cf__", 0) == 0)
            std::filesystem::remove(entry.path(), ec);
}

// Ready once a request gets an HTTP status line (200 or 407).
bool SquidPeer::waitServing(int timeoutMs) {
    // A bare connect can succeed before squid answers, so a request is sent and the reply must
    // begin with "HTTP/". The loop ends early if squid exits, waits up to 2 s for each reply, and
    // retries every 30 ms.
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until && process_.running()) {
        int fd = connectLoopback(port_);
        if (fd >= 0) {
            std::string req = "GET cache_object://127.0.0.1/info HTTP/1.0\r\n\r\n";
            std::string got;
            // MSG_NOSIGNAL avoids SIGPIPE if squid has already closed the socket.
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
                pollfd p{fd, POLLIN, 0};
                char buf[64];
                if (poll(&p, 1, 2000) == 1) {
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n > 0)
                        got.assign(buf, std::size_t(n));
                }
            }
            close(fd);
            if (got.rfind("HTTP/", 0) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

// ---- dante ----

SystemUser::SystemUser(const std::string& name, const std::string& password) : name_(name) {
    // Without root or the account tools nothing happens, and created() stays false.
    if (geteuid() != 0 || !haveExecutable("/usr/sbin/useradd") || !haveExecutable("/usr/sbin/chpasswd"))
        return;
    // An existing account of that name is deleted first, so useradd does not fail on a duplicate.
    if (getpwnam(name.c_str()))
        runQuietly({"/usr/sbin/userdel", name});
    if (runQuietly(
            {"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}) != 0)
        return;
    created_ = true;
    // chpasswd reads "name:password\n" from stdin; on failure the new account is deleted again.
    if (runQuietly({"/usr/sbin/chpasswd"}, name + ":" + password + "\n") != 0) {
        runQuietly({"/usr/sbin/userdel", name});
        created_ = false;
    }
}

SystemUser::~SystemUser() {
    // Only an account this object created is removed.
    if (created_)
        runQuietly({"/usr/sbin/userdel", name_});
}

DantePeer::DantePeer(Methods methods) {
    const std::string danted = "/usr/sbin/danted";
    if (!haveExecutable(danted)) {
        skip_ = "dante-server is not installed";
        return;
    }
    if (geteuid() != 0) {
        skip_ = "dante needs root for its privileged user (it reads /etc/shadow)";
        return;
    }
    port_ = unusedPort();
    // NoAuth maps to "none", UserOnly to "username" and UserOrNone to "username none".
    const char* method = methods == NoAuth ? "none" : methods == UserOnly ? "username" : "username none";
    // The pass rules admit only loopback-to-loopback traffic, and the final socks block rejects
    // everything else.
    std::string conf = "logoutput: " + dir_.file("danted.log") + "\n" +
                       "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n" +
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: " +
                       method + "\n" +
                       "user.privileged: root\n"
                       "user.unprivileged: nobody\n"
                       "client pass {\n"
                       "    from: 127.0.0.1/32 to: 127.0.0.1/32\n"
                       "}\n"
                       "socks pass {\n"
                       "    from: 127.0.0.1/32 to: 127.0.0.1/32\n"
                       "}\n"
                       "socks block {\n"
                       "    from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                       "}\n";
    dir_.write("danted.conf", conf);
    if (!process_.start({danted, "-f", dir_.file("danted.conf"), "-p", dir_.file("danted.pid")},
                        dir_.file("danted.out"))) {
        skip_ = "danted could not be started";
        return;
    }
    // A plain accepted connection counts as ready for dante; the skip reason carries both of its
    // logs.
    if (!waitAccepting(port_, 10000))
        skip_ =
            "danted did not start: " + readFile(dir_.file("danted.out")) + readFile(dir_.file("danted.log"));
}

DantePeer::~DantePeer() {
    process_.stop();
}

// ---- microsocks ----

MicrosocksPeer::MicrosocksPeer(const std::string& user, const std::string& password) {
    const std::string microsocks = "/usr/bin/microsocks";
    if (!haveExecutable(microsocks)) {
        skip_ = "microsocks is not installed";
        return;
    }
    port_ = unusedPort();
    // -u and -P set the single user name and password that microsocks requires.
    if (!process_.start(
            {microsocks, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password},
            dir_.file("microsocks.out"))) {
        skip_ = "microsocks could not be started";
        return;
    }
    if (!waitAccepting(port_, 10000))
        skip_ = "microsocks did not start: " + readFile(dir_.file("microsocks.out"));
}

} // namespace vel::test
