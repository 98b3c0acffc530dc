// SPDX-License-Identifier: MIT
#include "support/FakeGateway.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::test {

namespace {

// ASCII-only case mapping, for lower here and upper below; other bytes pass unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Strips every byte up to 32, spaces and control characters alike, from both ends; an all-blank
// string becomes empty.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

std::string escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

// Decodes the five named references with one pass per table entry, &amp; last, so each is decoded
// once: &amp;lt; passes the &lt; pass unchanged and becomes &lt; at the end. Other references are
// left as they are.
std::string unescape(std::string s) {
    static const std::pair<const char*, const char*> table[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : table) {
        std::string r;
        std::size_t pos = 0, hit;
        while ((hit = s.find(from, pos)) != std::string::npos) {
            r.append(s, pos, hit - pos).append(to);
            pos = hit + std::strlen(from);
        }
        s = r + s.substr(pos);
    }
    return s;
}

void replaceAll(std::string& s, const std::string& what, const std::string& with) {
    // The search resumes after the inserted text, so text inside a replacement is never replaced
    // again.
    for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
        s.replace(pos, what.size(), with);
}

// The in-arguments of a SOAP request: the children of the first element inside the Body.
std::vector<std::pair<std::string, std::string>> parseArgs(const std::string& body) {
    // Finds the first Body>, which ends the Body start tag, then the action's start tag after it;
    // a self-closed action tag means no arguments. Each child up to the first end tag becomes a
    // pair: <NewExternalPort>80</NewExternalPort><NewRemoteHost/> gives (NewExternalPort, 80) and
    // (NewRemoteHost, empty). A value is the raw text up to the matching end tag, unescaped, so
    // any nested markup comes through as text.
    std::vector<std::pair<std::string, std::string>> args;
    std::size_t pos = body.find("Body>");
    if (pos == std::string::npos)
        return args;
    pos = body.find('<', pos);
    if (pos == std::string::npos || (pos = body.find('>', pos)) == std::string::npos)
        return args;
    if (body[pos - 1] == '/')
        return args;
    ++pos;
    for (;;) {
        std::size_t open = body.find('<', pos);
        if (open == std::string::npos || body.compare(open, 2, "</") == 0)
            break;
        std::size_t close = body.find('>', open);
        if (close == std::string::npos)
            break;
        std::string tag = body.substr(open + 1, close - open - 1);
        bool empty = !tag.empty() && tag.back() == '/';
        // The name ends at the first space, slash, tab, CR or LF, which drops any attributes.
        std::string name = tag.substr(0, tag.find_first_of(" /\t\r\n"));
        if (empty) {
            args.emplace_back(name, "");
            pos = close + 1;
            continue;
        }
        std::string end = "</" + name + ">";
        std::size_t valueEnd = body.find(end, close + 1);
        // A child whose end tag never comes stops the scan, and the pairs found so far are
        // returned.
        if (valueEnd == std::string::npos)
            break;
        args.emplace_back(name, unescape(body.substr(close + 1, valueEnd - close - 1)));
        pos = valueEnd + end.size();
    }
    return args;
}

int toNumber(const std::string& s) {
    // atoi gives 0 for text with no leading digits, so an empty or garbled port compares equal to
    // 0.
    return std::atoi(s.c_str());
}

bool sameKey(const FakeGateway::Mapping& m, const std::string& remoteHost, const std::string& externalPort,
             const std::string& protocol) {
    // The host must match exactly, ports match by number (080 equals 80), and protocols match
    // after trimming and without regard to case.
    return m.remoteHost == remoteHost && toNumber(m.externalPort) == toNumber(externalPort) &&
           upper(trim(m.protocol)) == upper(trim(protocol));
}

const char* reasonFor(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    // Any other status gets this generic reason phrase.
    default:
        return "Status";
    }
}

} // namespace

struct FakeGateway::Connection {
    // fd is the accepted non-blocking socket. in collects bytes across poll rounds until a whole
    // request has arrived.
    int fd = -1;
    std::string in;
};

std::string FakeGateway::Request::arg(const std::string& name) const {
    // The first argument with that name wins; an absent argument and an empty one both give an
    // empty string.
    for (const auto& [n, v] : args)
        if (n == name)
            return v;
    return {};
}

FakeGateway::FakeGateway() : listener_("FakeGateway") {
    // Both described services get state entries, but only the IP service gets an external address.
    // The server thread starts last, once all this state is set.
    description_ = description({service(ipType, ipPath), service(pppType, pppPath)});
    services_[ipPath].externalIP = "203.0.113.1";
    services_[pppPath];
    thread_ = std::thread([this] { run(); });
}

FakeGateway::~FakeGateway() {
    {
        // stopping_ is set under the lock before the wake, so run, which checks it right after
        // poll returns, sees it on that wake.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    listener_.wake();
    thread_.join();
}

std::string FakeGateway::base() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port());
}

std::string FakeGateway::location() const {
    return base() + descriptionPath;
}

// Any {base} in the text is replaced by the live address each time the description is served.
void FakeGateway::setDescription(std::string xml) {
    std::lock_guard lock(mutex_);
    description_ = std::move(xml);
}

std::string FakeGateway::service(const std::string& type, const std::string& controlURL,
                                 const std::string& scpdURL, const std::string& eventSubURL) {
    // The id is the last name before the version. For
    // urn:schemas-upnp-org:service:WANIPConnection:1 the search from three before the end skips
    // the final colon and takes WANIPConnection:1, and cutting at the colon leaves
    // WANIPConnection.
    std::string id = type.substr(type.rfind(':', type.size() - 3) + 1);
    id = id.substr(0, id.find(':'));
    return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
           "</serviceId><SCPDURL>" + scpdURL + "</SCPDURL><controlURL>" + controlURL +
           "</controlURL><eventSubURL>" + eventSubURL + "</eventSubURL></service>";
}

std::string FakeGateway::description(const std::vector<std::string>& services, const std::string& urlBase,
                                     const std::string& friendlyName, int version) {
    // Builds a root device holding a WAN device that holds a connection device. The given service
    // fragments go unchanged, in order, into the innermost service list. Only friendlyName is
    // escaped, and URLBase appears only when it is non-empty.
    const std::string v = std::to_string(version);
    std::string s = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
                    "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n";
    if (!urlBase.empty())
        s += "<URLBase>" + urlBase + "</URLBase>\r\n";
    s += "<device>\r\n<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:" + v +
         "</deviceType>\r\n"
         "<friendlyName>" +
         escape(friendlyName) +
         "</friendlyName>\r\n<manufacturer>Velmora tests</manufacturer>\r\n"
         "<modelName>Fake gateway</modelName>\r\n<modelNumber>1</modelNumber>\r\n"
         "<UDN>" +
         udn +
         "</UDN>\r\n"
         "<serviceList>" +
         service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F") +
         "</serviceList>\r\n<deviceList><device>\r\n"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:" +
         v +
         "</deviceType>\r\n"
         "<friendlyName>WAN device</friendlyName>\r\n<serviceList>" +
         service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg") +
         "</serviceList>\r\n<deviceList><device>\r\n"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" +
         v +
         "</deviceType>\r\n"
         "<friendlyName>WAN connection device</friendlyName>\r\n<serviceList>";
    for (const auto& svc : services)
        s += svc;
    s += "</serviceList>\r\n</device></deviceList>\r\n</device></deviceList>\r\n"
         "<presentationURL>/</presentationURL>\r\n</device>\r\n</root>\r\n";
    return s;
}

std::string FakeGateway::damagedDescription(const std::vector<std::string>& services,
                                            const std::string& friendlyName) {
    std::string s = description(services, "", friendlyName);
    const std::string closed = "<friendlyName>WAN connection device</friendlyName>";
    // Drops the end tag of the innermost friendlyName so the tags no longer balance; description
    // always writes that text, so the search cannot miss.
    s.replace(s.find(closed), closed.size(), "<friendlyName>WAN connection device");
    return s;
}

std::string FakeGateway::tr064Description(const std::vector<std::string>& services,
                                          const std::string& friendlyName) {
    std::string s = description(services, "", friendlyName);
    const std::string upnp = "urn:schemas-upnp-org:";
    const std::string tr064 = "urn:dslforum-org:";
    // Replaces the prefix everywhere, in the namespace and in device and service types alike,
    // resuming after each inserted prefix.
    for (auto at = s.find(upnp); at != std::string::npos; at = s.find(upnp, at + tr064.size()))
        s.replace(at, upnp.size(), tr064);
    return s;
}

// The setters lock because the server thread reads the same state; services_[path] creates an
// entry for an unknown path.
void FakeGateway::setQuirks(const std::string& path, const Quirks& quirks) {
    std::lock_guard lock(mutex_);
    services_[path].quirks = quirks;
}

void FakeGateway::setExternalIP(const std::string& path, const std::string& ip) {
    std::lock_guard lock(mutex_);
    services_[path].externalIP = ip;
}

void FakeGateway::setConnectionStatus(const std::string& path, const std::string& status) {
    std::lock_guard lock(mutex_);
    services_[path].connectionStatus = status;
}

void FakeGateway::addMapping(const std::string& path, const Mapping& mapping) {
    std::lock_guard lock(mutex_);
    services_[path].mappings.push_back(mapping);
}

void FakeGateway::removeMapping(const std::string& path, const std::string& externalPort) {
    std::lock_guard lock(mutex_);
    auto& list = services_[path].mappings;
    // Matches the port as an exact string and ignores host and protocol, unlike the numeric key
    // that SOAP requests use; every mapping with that port is removed.
    std::erase_if(list, [&](const Mapping& m) { return m.externalPort == externalPort; });
}

std::vector<FakeGateway::Mapping> FakeGateway::mappings(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Uses find rather than operator[], so asking about an unknown path creates no entry and
    // returns an empty list.
    auto it = services_.find(path);
    return it == services_.end() ? std::vector<Mapping>{} : it->second.mappings;
}

void FakeGateway::failAction(const std::string& path, const std::string& action, int count, int code) {
    std::lock_guard lock(mutex_);
    // A positive count fails that many calls, counting down; a negative count fails every call; 0
    // stops the failures (see answerAction).
    services_[path].failures[action] = {count, code};
}

void FakeGateway::failIndexFrom(const std::string& path, int index) {
    std::lock_guard lock(mutex_);
    // GetGenericPortMappingEntry then faults 713 from this index on; a negative index turns this
    // off.
    services_[path].failFromIndex = index;
}

void FakeGateway::setListing(const std::string& path, int pageSize, bool cdata, bool rawTexts) {
    std::lock_guard lock(mutex_);
    // A pageSize above 0 sorts GetListOfPortMappings by port and caps each reply. cdata wraps the
    // listing in CDATA, and rawTexts together with cdata leaves host, client and description
    // unescaped inside it.
    services_[path].pageSize = pageSize;
    services_[path].cdata = cdata;
    services_[path].rawTexts = rawTexts;
}

void FakeGateway::setHook(std::function<std::optional<Reply>(const Request&)> hook) {
    std::lock_guard lock(mutex_);
    // A hook that returns nothing leaves the request to the built-in answers.
    hook_ = std::move(hook);
}

void FakeGateway::setDelay(int ms) {
    std::lock_guard lock(mutex_);
    // Each reply waits this long after its request is read; stopping during the wait drops the
    // reply.
    delayMs_ = ms;
}

std::vector<FakeGateway::Request> FakeGateway::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy in arrival order that later requests do not change.
    return requests_;
}

int FakeGateway::countAction(const std::string& action, const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // An empty path counts the action on every path.
    for (const auto& r : requests_)
        if (r.action == action && (path.empty() || r.path == path))
            ++n;
    return n;
}

void FakeGateway::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::string FakeGateway::soapResponse(const std::string& action, const std::string& serviceType,
                                      const std::vector<std::pair<std::string, std::string>>& outArgs) {
    std::string s =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + "Response xmlns:u=\"" + serviceType + "\">";
    // Values are escaped, and names are inserted as given.
    for (const auto& [name, value] : outArgs)
        s += "<" + name + ">" + escape(value) + "</" + name + ">";
    s += "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
    return s;
}

std::string FakeGateway::soapFault(int code) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) +
           "</errorCode><errorDescription>Error</errorDescription></UPnPError></detail></s:Fault></s:Body>"
           "</s:Envelope>\r\n";
}

void FakeGateway::run() {
    std::vector<Connection> connections;
    for (;;) {
        // Slot 0 is the wake descriptor, slot 1 the listener, and connection i sits at slot i + 2.
        // connections is replaced only after the loop, so the slots still line up while it runs.
        std::vector<pollfd> fds{{listener_.wakeFd(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        for (const auto& c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        // poll waits with no timeout, and an error other than EINTR ends the server loop.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        std::vector<Connection> kept;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            // Any event, including a hang-up or an error, goes to handle; a finished connection is
            // closed and not kept.
            if (fds[i + 2].revents && handle(c)) {
                ::close(c.fd);
                continue;
            }
            kept.push_back(std::move(c));
        }
        connections = std::move(kept);
        // Accepting after handling keeps new sockets out of this round, whose pollfd list does not
        // cover them.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                // Sockets are accepted non-blocking, which handle's read loop needs in order to
                // stop at EAGAIN.
                int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                connections.push_back({fd, {}});
            }
        }
    }
    for (auto& c : connections)
        ::close(c.fd);
}

// Reads what is there; answers once the request is complete. True when the connection is done.
bool FakeGateway::handle(Connection& c) {
    char buf[16384];
    // Drains the socket until it would block. End of stream or an error finishes the connection,
    // even mid-request.
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno != EINTR)
            return true;
    }
    std::size_t headEnd = c.in.find("\r\n\r\n");
    // Until the blank line after the headers arrives, the connection stays open for more data.
    if (headEnd == std::string::npos)
        return false;
    Request r;
    // head keeps the CRLF of its last line, so every header line ends in one and the loop below
    // finds each.
    r.head = c.in.substr(0, headEnd + 2);
    std::size_t contentLength = 0;
    std::size_t lineStart = r.head.find("\r\n") + 2;
    std::string startLine = r.head.substr(0, lineStart - 2);
    while (lineStart < r.head.size()) {
        std::size_t lineEnd = r.head.find("\r\n", lineStart);
        std::string line = r.head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        // Header names compare without case. A missing Content-Length means no body, and a
        // repeated one keeps the last value.
        if (name == "content-length")
            contentLength = static_cast<std::size_t>(std::atol(value.c_str()));
        else if (name == "soapaction") {
            // Surrounding quotes are removed from SOAPAction.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            r.soapAction = value;
        }
    }
    // The body is complete only once Content-Length bytes follow the blank line.
    if (c.in.size() < headEnd + 4 + contentLength)
        return false;
    r.body = c.in.substr(headEnd + 4, contentLength);
    // Example: POST /c HTTP/1.1 with SOAPAction: "urn:x#AddPortMapping" and Content-Length: 5
    // gives method POST, path /c, soapAction urn:x#AddPortMapping and action AddPortMapping.
    std::size_t sp1 = startLine.find(' ');
    std::size_t sp2 = startLine.find(' ', sp1 + 1);
    r.method = startLine.substr(0, sp1);
    // A start line without spaces leaves the path empty; with only one space the path runs to the
    // end of the line.
    r.path = sp1 == std::string::npos ? "" : startLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (std::size_t hash = r.soapAction.find('#'); hash != std::string::npos)
        r.action = r.soapAction.substr(hash + 1);
    if (r.method == "POST")
        r.args = parseArgs(r.body);

    std::function<std::optional<Reply>(const Request&)> hook;
    int delay;
    {
        // The request is logged before any reply, so requests() shows it even while the hook or a
        // delay holds the reply back. The hook and the delay are copied so the hook runs without
        // the lock, leaving it free to call the gateway's locking methods.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        hook = hook_;
        delay = delayMs_;
    }
    std::optional<Reply> reply;
    if (hook)
        reply = hook(r);
    if (!reply)
        reply = answer(r);
    if (delay > 0) {
        pollfd wake{listener_.wakeFd(), POLLIN, 0};
        // Waiting on the wake descriptor lets the destructor cut a delay short, and the reply is
        // then dropped.
        if (poll(&wake, 1, delay) > 0)
            return true;
    }
    // Every reply closes the connection, so each connection serves one request and handle returns
    // true whatever the send did.
    std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " " + reasonFor(reply->status) +
                      "\r\nContent-Type: " + reply->contentType +
                      "\r\nContent-Length: " + std::to_string(reply->body.size()) +
                      "\r\nConnection: close\r\nServer: Velmora-Test/1.0 UPnP/1.0\r\n\r\n" + reply->body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // When the send buffer is full, waits up to 5 seconds for room; any other failure or a
        // timeout abandons the rest.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{c.fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) > 0)
                continue;
        }
        break;
    }
    return true;
}

FakeGateway::Reply FakeGateway::answer(const Request& request) {
    // GET serves only the description path, with {base} filled in from the live port; methods
    // other than GET and POST get a bare 404.
    if (request.method == "GET") {
        std::lock_guard lock(mutex_);
        if (request.path != descriptionPath)
            return {404, "<html><body>Not found</body></html>", "text/html"};
        std::string xml = description_;
        replaceAll(xml, "{base}", base());
        return {200, xml};
    }
    if (request.method == "POST")
        return answerAction(request);
    return {404, "", "text/html"};
}

FakeGateway::Reply FakeGateway::answerAction(const Request& r) {
    std::lock_guard lock(mutex_);
    // The lock is held for the whole action. operator[] gives an unknown path an empty state, so a
    // POST to any path is answered from that state.
    ServiceState& s = services_[r.path];
    // The service type is everything before '#' and is echoed as the response namespace.
    std::string type = r.soapAction.substr(0, r.soapAction.find('#'));
    auto fault = [](int code) { return Reply{500, soapFault(code)}; };
    // Failures are checked before any action, unknown actions included, and reply with the code
    // passed to failAction.
    if (auto it = s.failures.find(r.action); it != s.failures.end() && it->second.first != 0) {
        if (it->second.first > 0)
            --it->second.first;
        return fault(it->second.second);
    }
    auto ok = [&](const std::vector<std::pair<std::string, std::string>>& outArgs) {
        return Reply{200, soapResponse(r.action, type, outArgs)};
    };
    auto find = [&]() {
        for (auto it = s.mappings.begin(); it != s.mappings.end(); ++it)
            if (sameKey(*it, r.arg("NewRemoteHost"), r.arg("NewExternalPort"), r.arg("NewProtocol")))
                return it;
        return s.mappings.end();
    };
    if (r.action == "GetExternalIPAddress")
        return ok({{"NewExternalIPAddress", s.externalIP}});
    // With no status set, GetStatusInfo falls through to fault 401 at the end.
    if (r.action == "GetStatusInfo" && !s.connectionStatus.empty())
        return ok({{"NewConnectionStatus", s.connectionStatus},
                   {"NewLastConnectionError", "ERROR_NONE"},
                   {"NewUptime", "1000"}});
    if (r.action == "GetGenericPortMappingEntry") {
        std::string text = r.arg("NewPortMappingIndex");
        // A missing index becomes -1 and faults 713; text that atol cannot read becomes 0.
        long index = text.empty() ? -1 : std::atol(text.c_str());
        if (index < 0 || static_cast<std::size_t>(index) >= s.mappings.size() ||
            (s.failFromIndex >= 0 && index >= s.failFromIndex))
            return fault(713);
        const Mapping& m = s.mappings[static_cast<std::size_t>(index)];
        return ok({{"NewRemoteHost", m.remoteHost},
                   {"NewExternalPort", m.externalPort},
                   {"NewProtocol", m.protocol},
                   {"NewInternalPort", m.internalPort},
                   {"NewInternalClient", m.internalClient},
                   {"NewEnabled", m.enabled},
                   {"NewPortMappingDescription", m.description},
                   {"NewLeaseDuration", m.leaseDuration}});
    }
    if (r.action == "GetListOfPortMappings") {
        // Empty or non-numeric arguments read as 0, so a missing NewNumberOfPorts sets no count
        // limit.
        int start = toNumber(r.arg("NewStartPort")), end = toNumber(r.arg("NewEndPort"));
        int wanted = toNumber(r.arg("NewNumberOfPorts"));
        if (start > end)
            return fault(733);
        std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                           "<p:PortMappingList xmlns:p=\"urn:schemas-upnp-org:gw:WANIPConnection\">";
        std::vector<Mapping> table = s.mappings;
        // With paging on, the copy is sorted by port, stably so equal ports keep their order, and
        // capped at pageSize. Ports 443, 22 and 80 with pageSize 2 and a range of 1 to 1000 give
        // 22 and 80.
        if (s.pageSize > 0)
            std::stable_sort(table.begin(), table.end(), [](const Mapping& a, const Mapping& b) {
                return toNumber(a.externalPort) < toNumber(b.externalPort);
            });
        auto text = [&s](const std::string& t) { return s.cdata && s.rawTexts ? t : escape(t); };
        int n = 0;
        for (const Mapping& m : table) {
            int port = toNumber(m.externalPort);
            if (port < start || port > end || upper(trim(m.protocol)) != upper(trim(r.arg("NewProtocol"))))
                continue;
            // Both limits count only entries that pass the range and protocol filter.
            if ((wanted > 0 && n >= wanted) || (s.pageSize > 0 && n >= s.pageSize))
                break;
            ++n;
            list += "<p:PortMappingEntry><p:NewRemoteHost>" + text(m.remoteHost) +
                    "</p:NewRemoteHost><p:NewExternalPort>" + m.externalPort +
                    "</p:NewExternalPort><p:NewProtocol>" + m.protocol +
                    "</p:NewProtocol><p:NewInternalPort>" + m.internalPort +
                    "</p:NewInternalPort><p:NewInternalClient>" + text(m.internalClient) +
                    "</p:NewInternalClient><p:NewEnabled>" + m.enabled + "</p:NewEnabled><p:NewDescription>" +
                    text(m.description) + "</p:NewDescription><p:NewLeaseTime>" + m.leaseDuration +
                    "</p:NewLeaseTime></p:PortMappingEntry>";
        }
        list += "</p:PortMappingList>";
        // A listing with no entries is fault 730 rather than an empty list.
        if (n == 0)
            return fault(730);
        // Without cdata the list travels as an ordinary argument, so soapResponse escapes the
        // whole document. With cdata an @ placeholder is swapped for the list inside a CDATA
        // section.
        if (!s.cdata)
            return ok({{"NewPortListing", list}});
        std::string body = soapResponse(r.action, type, {{"NewPortListing", "@"}});
        replaceAll(body, ">@<", "><![CDATA[" + list + "]]><");
        return Reply{200, body};
    }
    if (r.action == "GetSpecificPortMappingEntry") {
        auto it = find();
        if (it == s.mappings.end())
            return fault(714);
        return ok({{"NewInternalPort", it->internalPort},
                   {"NewInternalClient", it->internalClient},
                   {"NewEnabled", it->enabled},
                   {"NewPortMappingDescription", it->description},
                   {"NewLeaseDuration", it->leaseDuration}});
    }
    if (r.action == "AddPortMapping") {
        Mapping m{r.arg("NewRemoteHost"),
                  r.arg("NewExternalPort"),
                  r.arg("NewProtocol"),
                  r.arg("NewInternalPort"),
                  r.arg("NewInternalClient"),
                  r.arg("NewEnabled"),
                  r.arg("NewPortMappingDescription"),
                  r.arg("NewLeaseDuration")};
        const Quirks& q = s.quirks;
        // An empty or non-numeric lease reads as 0, a permanent mapping. The checks run in order:
        // permanent-only (725), then the lease refusals (402), then the granted lease replaces the
        // requested one before it is stored.
        const bool limited = toNumber(m.leaseDuration) != 0;
        if (q.permanentOnly && limited)
            return fault(725);
        if ((q.refuseNonzeroLease && limited) || (q.refuseZeroLease && !limited))
            return fault(402);
        if (!q.grantedLease.empty())
            m.leaseDuration = q.grantedLease;
        auto it = find();
        // With conflictAs501, a mapping of the same key to another client faults 501. Otherwise an
        // existing mapping is overwritten in place and keeps its index.
        if (it != s.mappings.end() && q.conflictAs501 && trim(it->internalClient) != trim(m.internalClient))
            return fault(501);
        if (it != s.mappings.end())
            *it = m;
        else
            s.mappings.push_back(m);
        return ok({});
    }
    if (r.action == "DeletePortMapping") {
        auto it = find();
        if (it == s.mappings.end())
            return fault(714);
        // deleteKeeps reports success but leaves the mapping in the table.
        if (!s.quirks.deleteKeeps)
            s.mappings.erase(it);
        return ok({});
    }
    // Any action not handled above is fault 401.
    return fault(401);
}

} // namespace vel::test
