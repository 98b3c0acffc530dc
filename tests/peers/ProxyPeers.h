// SPDX-License-Identifier: MIT
#pragma once

// Real proxy servers run on 127.0.0.1 for the peer tests: squid (HTTP CONNECT
// and forwarding, with Basic, Digest or NTLM), dante (SOCKS4 and SOCKS5, with
// or without user name) and microsocks (SOCKS5 with user name). Each peer is
// started in a private directory, waited for until it serves, and stopped by
// its PID. `skipReason()` is non-empty when the peer cannot run here; the test
// then skips with that reason.

#include <string>
#include <sys/types.h>
#include <vector>

namespace vel::test {

// A child process, stopped with TERM (then KILL) and reaped by the destructor.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Output goes to logFile. False when the program could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& logFile);
    bool running();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A fresh directory under /tmp, removed with its contents by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// A loopback port that nothing listens on right now.
unsigned short unusedPort();
// True once 127.0.0.1:port accepts a connection, false after timeoutMs.
bool waitAccepting(unsigned short port, int timeoutMs);
bool haveExecutable(const std::string& path);
std::string readFile(const std::string& path);

// What every peer holds: its directory, its process, the port it serves and,
// when it cannot run here, the reason.
class ServedPeer {
public:
    ServedPeer(const ServedPeer&) = delete;
    ServedPeer& operator=(const ServedPeer&) = delete;
    const std::string& skipReason() const { return skip_; }
    unsigned short port() const { return port_; }

protected:
    ServedPeer() = default;
    ~ServedPeer() = default;

    TempDir dir_;
    PeerProcess process_;
    unsigned short port_ = 0;
    std::string skip_;
};

class SquidPeer : public ServedPeer {
public:
    enum Auth { None, Basic, Digest, Ntlm };

    // Accepts `user`/`password` (any credentials for NTLM).
    SquidPeer(Auth auth, const std::string& user, const std::string& password);
    ~SquidPeer();

    std::string log() const;

private:
    bool waitServing(int timeoutMs);
    void removeSharedMemory();

    std::string name_;
};

// A throwaway system account for dante's user name method; removed afterwards.
class SystemUser {
public:
    SystemUser(const std::string& name, const std::string& password);
    ~SystemUser();
    bool created() const { return created_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
};

class DantePeer : public ServedPeer {
public:
    enum Methods { NoAuth, UserOnly, UserOrNone };

    explicit DantePeer(Methods methods);
    ~DantePeer();
};

class MicrosocksPeer : public ServedPeer {
public:
    MicrosocksPeer(const std::string& user, const std::string& password);
};

} // namespace vel::test
