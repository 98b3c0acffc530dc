// SPDX-License-Identifier: MIT
#include "support/TunnelServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::test {

namespace {

// Cap on destination bytes returned in one answer. collect stops reading once this many are
// gathered and leaves the rest in the socket for the next data request.
constexpr std::size_t maxChunk = 65536;

// Writes all len bytes, retrying after interrupted sends and moving past partial ones. It returns
// false on any other error or a zero-byte send. MSG_NOSIGNAL keeps a peer that has closed from
// raising SIGPIPE, so that case comes back as a false result instead.
bool sendAllBytes(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Splits "a=1&b&c=" into a:"1", b:"", c:"". Values are not percent-decoded, a later duplicate key
// overwrites an earlier one, and empty items between '&'s are skipped. The loop runs while start
// <= size so that the last item, after the final '&' or the whole string when there is none, is
// read. An empty query gives an empty map.
std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string item = query.substr(start, end - start);
        std::size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
        else if (!item.empty())
            out[item] = "";
        // Step past the '&'. After the last item this makes start size()+1, which ends the loop.
        start = end + 1;
    }
    return out;
}

// ASCII lower-casing for header names, so the lookup of "content-length" matches any spelling the
// client sends.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

// The accept thread starts at construction, so the port answers as soon as the object exists.
TunnelServer::TunnelServer() {
    thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Waking the listener makes accept return a negative fd and end the accept
// loop. Joining that thread means no new worker can be added to workers_. Shutting down every open
// connection then makes workers blocked in recv see end-of-stream and return before they are
// joined. Tunnel sockets are closed last, when no worker can use them.
TunnelServer::~TunnelServer() {
    listener_.wake();
    thread_.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // shutdown rather than close: the worker still owns the descriptor and closes it itself
        // when it leaves serveConnection.
        for (int fd : connections_)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_)
        t.join();
    for (auto& entry : tunnels_)
        ::close(entry.second->fd);
}

std::string TunnelServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/tunnel";
}

// Answers are queued behind any still unused, so several calls append in order.
void TunnelServer::script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Answer& a : answers)
        script_.push_back(std::move(a));
}

// Returns a copy taken under the lock, so callers can read it while workers keep appending.
std::vector<TunnelServer::Request> TunnelServer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

std::size_t TunnelServer::requestCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_.size();
}

// Blocks until at least n requests are recorded or timeoutMs passes. The predicate is checked on
// each notify from serveConnection and on spurious wakeups. The result is false on a timeout with
// fewer than n.
bool TunnelServer::waitRequests(std::size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= n; });
}

int TunnelServer::openTunnels() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(tunnels_.size());
}

int TunnelServer::connectionsAccepted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

// Runs on thread_ and gives each accepted socket its own worker. The count, the socket list and
// the worker list change under mutex_, so the destructor sees a consistent set.
void TunnelServer::acceptLoop() {
    for (;;) {
        int fd = listener_.accept();
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        ++accepted_;
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

// Serves one kept-alive connection in a loop. Each pass reads a header block up to the blank line,
// parses the request line and headers, and reads Content-Length body bytes. It then records the
// request and answers it. Bytes past one request stay in buf for the next. The loop ends on
// end-of-stream or a read error (including after the destructor's shutdown) or when a send fails.
void TunnelServer::serveConnection(int fd) {
    std::string buf;
    char chunk[16384];
    // Appends one recv to buf; false on end-of-stream or error, which ends the connection.
    auto fill = [&]() {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                goto done;
        Request request;
        std::size_t contentLength = 0;
        {
            std::string head = buf.substr(0, headEnd);
            std::size_t lineEnd = head.find("\r\n");
            std::string line = head.substr(0, lineEnd);
            // For "POST /tunnel?cmd=1&id=t1 HTTP/1.1", the method is the text before the first
            // space and the target is the text between the first and second. An absolute-form
            // target sent through a proxy is therefore kept whole.
            std::size_t sp1 = line.find(' ');
            std::size_t sp2 = line.find(' ', sp1 + 1);
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t q = request.target.find('?');
            if (q != std::string::npos)
                request.query = request.target.substr(q + 1);
            // Each pass takes the text from after the previous CRLF to the next one, or to the end
            // of head for the last field. Lines without a colon are ignored, and a repeated name
            // keeps its last value.
            while (lineEnd != std::string::npos) {
                std::size_t start = lineEnd + 2;
                lineEnd = head.find("\r\n", start);
                std::string field =
                    head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                std::size_t colon = field.find(':');
                if (colon != std::string::npos)
                    request.headers[lower(trim(field.substr(0, colon)))] = trim(field.substr(colon + 1));
            }
            auto cl = request.headers.find("content-length");
            if (cl != request.headers.end())
                contentLength = std::strtoul(cl->second.c_str(), nullptr, 10);
        }
        // Drop the header block and its 4-byte CRLFCRLF so that buf starts at the body.
        buf.erase(0, headEnd + 4);
        while (buf.size() < contentLength)
            if (!fill())
                goto done;
        request.body = buf.substr(0, contentLength);
        buf.erase(0, contentLength);

        {
            // Recorded before handle runs, so waitRequests sees the request even if answering
            // fails.
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();

        Answer answer = handle(request);
        // Any status but 200 gets the phrase "Tunnel Error". Content-Length lets the client reuse
        // the connection for its next request.
        std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                               (answer.status == 200 ? " OK" : " Tunnel Error") +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        if (!sendAllBytes(fd, response.data(), response.size()))
            break;
    }
// The socket leaves connections_ and is closed under the same lock the destructor holds while
// shutting connections down.
done:
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
    ::close(fd);
}

// While script_ holds answers, each request takes one whatever its cmd; the protocol resumes once
// they run out. Then cmd 0 opens, 1 transfers and 2 closes. Anything else, including a missing
// cmd, gets 400.
TunnelServer::Answer TunnelServer::handle(const Request& request) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!script_.empty()) {
            Answer a = script_.front();
            script_.pop_front();
            return a;
        }
    }
    auto params = parseQuery(request.query);
    // operator[] on the local map yields "" when cmd is absent, which falls through to 400.
    std::string cmd = params["cmd"];
    if (cmd == "0")
        return open(params);
    if (cmd == "1")
        return transfer(params, request.body);
    if (cmd == "2")
        return closeTunnel(params);
    return {400, ""};
}

// Returns a shared owner, so the tunnel object stays alive for the caller even if closeTunnel
// removes it from the map meanwhile.
std::shared_ptr<TunnelServer::Tunnel> TunnelServer::find(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = tunnels_.find(id);
    return it == tunnels_.end() ? nullptr : it->second;
}

namespace {

// Bytes that the destination sent, waiting up to waitMs for the first.
std::string collect(int fd, bool& eof, int waitMs) {
    std::string out;
    // Only the wait for the first byte uses waitMs. After that, reads are non-blocking and stop at
    // the first one that finds nothing, so the answer holds what had already arrived. With waitMs
    // 0, poll only checks readiness.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return out;
    char chunk[16384];
    while (out.size() < maxChunk) {
        // Each read asks only for what still fits under maxChunk. For example, after 60000 bytes
        // at most 5536 more are requested.
        ssize_t n = recv(fd, chunk, std::min(sizeof chunk, maxChunk - out.size()), MSG_DONTWAIT);
        // Zero means the destination closed. The flag lives in the tunnel, so later transfers stop
        // reading it.
        if (n == 0) {
            eof = true;
            break;
        }
        if (n < 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace

// Only a dotted IPv4 host whose first octet is 127 is accepted. A missing host or port, a name, or
// another address gives 500 without connecting. The port goes through atoi, so non-numeric text
// becomes 0.
TunnelServer::Answer TunnelServer::open(const std::map<std::string, std::string>& params) {
    auto host = params.find("host");
    auto port = params.find("port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (host == params.end() || port == params.end() ||
        inet_pton(AF_INET, host->second.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        return {500, ""};
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(port->second.c_str())));
    // A refused or failed connect gives 500 after closing the socket.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return {500, ""};
    }
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->fd = fd;
    std::string id;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Ids run "t1", "t2", ... from nextId_, which only grows, so a closed tunnel's id is never
        // handed out again.
        id = "t";
        id += std::to_string(nextId_++);
        tunnels_[id] = tunnel;
    }
    // Holding the tunnel lock while collecting makes a data request for the new id, arriving on
    // another connection, wait until the opening bytes are taken.
    std::lock_guard<std::mutex> guard(tunnel->lock);
    return {200, id + "\n" + collect(fd, tunnel->eof, 0)};
}

// Writes the body to the destination, then gathers what came back, waiting up to pollWaitMs_ for
// the first byte. An unknown id gives 502 and a failed write 501. The per-tunnel lock orders
// transfers and closes on one tunnel while other tunnels proceed.
TunnelServer::Answer TunnelServer::transfer(const std::map<std::string, std::string>& params,
                                            const std::string& body) {
    auto idParam = params.find("id");
    std::string id = idParam == params.end() ? "" : idParam->second;
    std::shared_ptr<Tunnel> tunnel = find(id);
    if (!tunnel)
        return {502, ""};
    std::lock_guard<std::mutex> guard(tunnel->lock);
    if (!body.empty() && !sendAllBytes(tunnel->fd, body.data(), body.size()))
        return {501, ""};
    // After eof nothing more is read. A tunnel is dropped only when it has reached eof and this
    // request got no data. The last bytes before the close are therefore still delivered with 200,
    // and the next request gets 502.
    std::string data = tunnel->eof ? std::string() : collect(tunnel->fd, tunnel->eof, pollWaitMs_.load());
    if (data.empty() && tunnel->eof) {
        // mutex_ is taken inside the tunnel lock here. open and closeTunnel release mutex_ before
        // taking a tunnel lock, so the two are not held in the opposite order.
        std::lock_guard<std::mutex> g(mutex_);
        tunnels_.erase(id);
        ::close(tunnel->fd);
        tunnel->fd = -1;
        return {502, ""};
    }
    return {200, id + "\n" + data};
}

// Removes the tunnel from the map under mutex_ first, so later lookups miss it. It then closes the
// socket under the tunnel lock, after any transfer already running on it ends. An unknown id gives
// 502.
TunnelServer::Answer TunnelServer::closeTunnel(const std::map<std::string, std::string>& params) {
    auto idParam = params.find("id");
    std::string id = idParam == params.end() ? "" : idParam->second;
    std::shared_ptr<Tunnel> tunnel;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = tunnels_.find(id);
        if (it == tunnels_.end())
            return {502, ""};
        tunnel = it->second;
        tunnels_.erase(it);
    }
    std::lock_guard<std::mutex> guard(tunnel->lock);
    ::close(tunnel->fd);
    // -1 marks the tunnel closed for anyone still holding a shared pointer to it.
    tunnel->fd = -1;
    return {200, id + "\n"};
}

} // namespace vel::test
