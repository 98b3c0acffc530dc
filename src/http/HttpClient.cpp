// SPDX-License-Identifier: MIT
#include "http/HttpClient.h"

#include "net/Socket.h"

namespace vel {

namespace {

// Largest single reservation made for a body on the word of Content-Length alone;
// longer bodies grow as their bytes arrive.
constexpr int maxUpfrontBody = 1 << 20;
// Upper bound on the bytes asked of a single read in readBody.
constexpr int readBlock = 10000;

String lowerCopy(const String& s) {
    String t(s);
    t.toLowerCase();
    return t;
}

// Value of a cookie attribute such as "path" or "domain"; empty when absent.
String cookieAttribute(const String& value, const char* name) {
    // Only the first matching attribute counts. Keys are compared after trimming and lower-casing,
    // so `name` must be given in lower case.
    Array<String> parts;
    value.split(';', parts, true);
    for (int i = 0; i < parts.count(); ++i) {
        int eq = parts[i].indexOf('=');
        if (eq < 0)
            continue;
        String key = parts[i].substring(0, eq);
        key.trim().toLowerCase();
        if (key == name) {
            String v = parts[i].substring(eq + 1);
            v.trim();
            return v;
        }
    }
    return String();
}

} // namespace

HttpClient::HttpClient() = default;

// The body stream is given no connection before it is closed, and the connection itself is closed
// last.
HttpClient::~HttpClient() {
    bodyStream.setConnection(true, nullptr);
    bodyStream.close();
    closeConnection();
}

void HttpClient::setLocalAddress(std::optional<IpAddress> address) {
    // A connection from another address must not carry the next request.
    if (address != connection.localAddress())
        closeConnection();
    connection.setLocalAddress(address);
}

bool HttpClient::isConnected() const {
    return connection.isOpen();
}

// With no open connection, false is returned and neither argument is touched.
bool HttpClient::connectionEnds(SocketAddress& local, SocketAddress& peer) const {
    if (!connection.isOpen())
        return false;
    local = vel::localAddress(connection.handle());
    peer = peerAddress(connection.handle());
    return true;
}

// The remembered endpoint is cleared along with the socket, so it describes only an open
// connection.
void HttpClient::closeConnection() {
    connection.close();
    connectedHost.clear();
    connectedPort = 0;
}

// A negative timeoutSeconds means no limit and yields -1. Otherwise this is the milliseconds left
// until the deadline set in prepare.
int HttpClient::timeLeft() const {
    return timeoutSeconds < 0 ? -1 : ProxyClient::millisUntil(deadline);
}

// The deadline covers the whole exchange: timeoutSeconds 30 gives now + 30,000 ms. A redirect
// calls prepare again, so each hop gets a fresh deadline.
void HttpClient::startDeadline() {
    deadline = currentTimeMillis() + static_cast<int64_t>(timeoutSeconds) * 1000;
}

// A null or empty value removes the header. An existing name is overwritten, so each name is held
// once.
void HttpClient::setHeader(const char* name, const char* value) {
    if (!name || !*name)
        return;
    if (value && *value) {
        int i = extraHeaderList.indexOf(name);
        if (i >= 0)
            extraHeaderList[i].value = value;
        else
            extraHeaderList.add(name, value);
    } else {
        extraHeaderList.remove(name);
    }
}

void HttpClient::get(const char* url, Array<char>* out) {
    streamMode = false;
    // A null `out` sends the body to `discarded`, so it is still read off the connection.
    output = out ? out : &discarded;
    prepare("GET", url);
    execute();
}

HttpInputStream* HttpClient::getStream(const char* url) {
    streamMode = true;
    output = nullptr;
    prepare("GET", url);
    execute();
    // The returned stream is a member, shared by every later request on this client.
    return &bodyStream;
}

void HttpClient::post(const char* url, const Array<char>& body, Array<char>* out) {
    post(url, body.data(), body.count(), out);
}

void HttpClient::post(const char* url, const char* body, int length, Array<char>* out) {
    streamMode = false;
    output = out ? out : &discarded;
    prepare("POST", url);
    // The body is copied into the request, and Content-Length is set from `length`.
    req.body().clear();
    req.body().appendBytes(body, length);
    req.header("Content-Length").value = fromInt(length);
    execute();
}

void HttpClient::prepare(const char* method, const char* url) {
    // Each request starts from a cleared message, with the NTLM flag and the round counter of
    // proxy challenges reset.
    req.clear();
    ntlmInProgress = false;
    proxyChallengeRounds = 0;
    req.setMethod(method);
    req.setUrl(url);
    req.setVersion("HTTP/1.0");
    // Toward an HttpTunnel proxy, the request line carries the full URL.
    req.setAbsoluteForm(proxy.type == ProxyClient::HttpTunnel);
    // A stored proxy answer goes out with the first attempt when savedProxyAnswerFits() accepts
    // it.
    if (!savedProxyAuthorization.isEmpty() && savedProxyAnswerFits())
        req.header("Proxy-Authorization").value = savedProxyAuthorization;
    if (useCookies) {
        String cookie = cookieValue(req.url());
        if (!cookie.isEmpty())
            req.addHeader("Cookie", cookie.c_str());
    }
    for (int i = 0; i < extraHeaderList.count(); ++i)
        req.addHeader(extraHeaderList[i].name.c_str(), extraHeaderList[i].value.c_str());
    // HTTP/1.0 does not keep connections by default, so keep-alive has to be asked for in a
    // header.
    if (keepAlive) {
        req.header("Connection").value = "Keep-Alive";
        if (proxy.type == ProxyClient::HttpTunnel)
            req.header("Proxy-Connection").value = "Keep-Alive";
    }
    startDeadline();
}

void HttpClient::execute() {
    sendRequest();
    readResponse();

    // Cookies are stored before the status is looked at, so redirects and errors still keep them.
    // In stream mode, a connection that will not be kept stays open here, since its body is still
    // to be read.
    bool keep = resp.keepsConnection(proxy.type == ProxyClient::HttpTunnel);
    bodyStream.setConnection(keep, &connection);
    if (!keep && !streamMode)
        closeConnection();
    if (useCookies)
        storeCookies();

    int status = resp.status();
    // Only 200 returns normally. Redirects re-enter through get or getStream, 407 hands over to
    // answerProxyChallenge, and other codes throw.
    if (status == 200)
        return;
    if (!keep)
        closeConnection();
    switch (status) {
    case 301:
    case 302:
    case 303:
        followRedirect();
        return;
    case 401:
        throw AuthenticationRequiredException();
    case 407:
        answerProxyChallenge();
        return;
    default:
        throw BadResponseException();
    }
}

void HttpClient::attachStreams() {
    socketStream.attach(connection);
    bufferedStream.setSource(&socketStream);
    bufferedStream.setLineSizeLimit(1000);
    bodyStream.setSource(&bufferedStream);
    bodyStream.setTimeout(-1);
}

void HttpClient::sendRequest() {
    if (connection.isOpen()) {
        bool stale = false;
        try {
            char probe;
            // A zero-byte receive that throws means the socket is readable, so a kept connection
            // cannot be trusted.
            receive(connection.handle(), &probe, 0, 0);
        } catch (Exception&) {
            // Readable: the server closed it or sent bytes nobody asked for.
            stale = true;
        }
        // A forwarding proxy's connection serves every destination, but only while that proxy
        // stays the one set: another proxy must not get this request (nor its saved answer).
        String peerHost;
        int peerPort = 0;
        // The endpoint this request needs is compared with the one the open connection was made
        // to. A mismatch or a stale socket forces a new connection.
        requestPeer(peerHost, peerPort);
        bool sameTarget = peerHost == connectedHost && peerPort == connectedPort;
        if (stale || !sameTarget)
            openConnection();
    }
    if (!connection.isOpen())
        openConnection();
    attachStreams();

    // Serialised once, so a retry below resends exactly the same bytes.
    req.serialize(requestBytes);
    try {
        sendBytes();
    } catch (TimeoutException&) {
        throw;
    } catch (Exception&) {
        openConnection();
        attachStreams();
        sendBytes();
    }
}

void HttpClient::sendBytes() {
    // A short count means the deadline ran out before the peer took every byte.
    int sent = sendWithTimeout(connection.handle(), requestBytes.data(), requestBytes.count(), timeLeft());
    if (sent < requestBytes.count()) {
        // The exchange deadline also bounds a peer that stops reading.
        closeConnection();
        throw TimeoutException();
    }
}

void HttpClient::openConnection() {
    // On any failure the socket is closed and the exception passes on, so connectedHost and
    // connectedPort stay cleared.
    closeConnection();
    try {
        connection.open();
        int t = timeLeft();
        String host;
        int port;
        if (proxy.type == ProxyClient::HttpTunnel) {
            // An HttpTunnel setting with no proxy host or port connects straight to the request's
            // host.
            if (proxy.proxyPort == 0 || proxy.proxyHost.isEmpty()) {
                host = req.hostName();
                port = req.port();
            } else {
                host = proxy.proxyHost;
                port = static_cast<unsigned short>(proxy.proxyPort);
            }
            // An empty name would reach the any-address, i.e. this machine.
            if (host.isEmpty())
                throw UnknownHostException();
            connection.setTimeout(t);
            connection.connect(host.c_str(), static_cast<unsigned short>(port));
        } else {
            host = req.hostName();
            port = req.port();
            if (host.isEmpty())
                throw UnknownHostException();
            // The other proxy types go through ProxyClient::connect with the time that remains.
            proxy.timeout = t;
            String proxyHost(proxy.proxyHost);
            proxy.connect(connection, host.c_str(), static_cast<unsigned short>(port), proxyHost.c_str(),
                          static_cast<unsigned short>(proxy.proxyPort), proxy.type);
            if (proxy.type < ProxyClient::Direct || proxy.type > ProxyClient::AutoDetect)
                throw ProxyClient::ProxyException();
        }
        // This endpoint is what sendRequest compares against when deciding whether to reuse the
        // connection.
        connectedHost = host;
        connectedPort = port;
        ++openedConnections;
    } catch (...) {
        connection.close();
        throw;
    }
}

void HttpClient::readResponse() {
    resp.clear();
    // In stream mode `output` is null, so it is left alone.
    if (!streamMode)
        output->clear();
    int t = timeLeft();
    bufferedStream.setTimeout(t);
    resp.setReadTimeout(t);
    try {
        resp.readHead(bufferedStream);
        // -1 tells the body stream that no length is known, so the body ends only when the
        // connection closes.
        bodyStream.setRemaining(resp.hasContentLength() ? resp.contentLength() : -1);
        if (streamMode)
            return;
        readBody();
    } catch (TimeoutException&) {
        closeConnection();
        throw TimeoutException();
    } catch (Exception&) {
        // Failing with status 0 means the head was never read. With a known length, a short body
        // is an error. Otherwise, when readBody's read fails at the peer's close, the body is
        // taken as complete.
        closeConnection();
        if (resp.status() == 0 || resp.hasContentLength())
            throw Exception();
        // No length announced: the close of the connection ends the body.
        resp.setState(HttpMessage::Complete);
    }
}

void HttpClient::readBody() {
    Array<char>& out = *output;
    out.clear();
    bool known = resp.hasContentLength();
    int length = resp.contentLength();
    if (known) {
        // At most 1 MiB is reserved up front: a Content-Length of 5,000,000 reserves 1,048,576,
        // and the rest grows as bytes arrive.
        int upfront = length < maxUpfrontBody ? length : maxUpfrontBody;
        if (out.capacity() < upfront)
            out.reserve(upfront);
    }
    while (!(known && out.count() >= length)) {
        int n = readBlock;
        // Reads are capped at readBlock and at what remains: a length of 25,000 is read as 10,000,
        // 10,000 and 5,000. With no length, only an exception ends this loop.
        if (known && length - out.count() < n)
            n = length - out.count();
        growForAppend(out, n);
        int got = bufferedStream.read(out.data() + out.count(), n, timeLeft());
        if (got < 0)
            throw IOException();
        out.setCount(out.count() + got);
    }
    resp.setState(HttpMessage::Complete);
    // A connection that closes after this exchange needs no look for more bytes.
    if (!resp.keepsConnection(proxy.type == ProxyClient::HttpTunnel))
        return;
    // Bytes beyond the announced body make the connection unfit for reuse.
    bool clean;
    try {
        // Leftover bytes, or a failure to check for them, make the connection unfit for reuse.
        clean = bufferedStream.available() == 0;
    } catch (Exception&) {
        clean = false;
    }
    if (!clean)
        closeConnection();
}

void HttpClient::followRedirect() {
    if (!followRedirects)
        return;
    int i = resp.findHeader("Location");
    String loc = i < 0 ? String() : resp.headers()[i].value;
    if (loc.isEmpty() || loc.indexOf("https://") >= 0)
        return;
    if (loc.indexOf("http://") < 0) {
        if (!loc.startsWith("/")) {
            String base = req.path();
            int cut = base.indexOfAny("?#");
            if (cut >= 0)
                base = base.substring(0, cut);
            base = base.substring(0, base.lastIndexOf('/') + 1);
            loc = base + loc;
        }
        loc = "http://" + req.authority() + loc;
    }
    // The guard raises the depth for the nested request and lowers it on return or throw, so a
    // chain longer than maxRedirects throws.
    if (redirectDepth >= maxRedirects)
        throw BadResponseException();
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(redirectDepth);
    // The nested request reuses req and resp, so the caller sees the final response.
    if (streamMode)
        getStream(loc.c_str());
    else
        get(loc.c_str(), output);
}

String HttpClient::cookieValue(const String& url) const {
    // Read as the request reads its own URL: the host compares as the authority a cookie's
    // default domain was stored from (an IPv6 host in brackets, a port other than 80 after it).
    HttpRequest target;
    target.setUrl(url.c_str());
    // A cookie matches when its domain ends the authority and its path begins the request path.
    // All matching pairs are joined with ';' and no space.
    const String host = target.authority();
    const String& path = target.path();
    String out;
    for (int i = 0; i < cookies.count(); ++i) {
        const CookieEntry& e = cookies[i];
        if (!host.endsWith(e.domain) || !path.startsWith(e.path))
            continue;
        for (int k = 0; k < e.pairs.count(); ++k) {
            if (!out.isEmpty())
                out.append(';');
            out.append(e.pairs[k].name);
            out.append('=');
            out.append(e.pairs[k].value);
        }
    }
    return out;
}

void HttpClient::storeCookies() {
    String hostLower = lowerCopy(req.hostName());
    // The authority, not the bare host, is the default domain, so cookieValue can compare it with
    // the authority.
    String defaultDomain = req.authority();
    for (int i = resp.findHeader("Set-Cookie"); i >= 0; i = resp.findHeader("Set-Cookie", i + 1)) {
        const String& value = resp.headers()[i].value;
        String domain = cookieAttribute(value, "domain");
        if (domain.isEmpty())
            domain = defaultDomain;
        domain.toLowerCase();
        // A server may only set cookies for its own host (or a suffix of it).
        if (!hostLower.endsWith(domain) && !lowerCopy(defaultDomain).endsWith(domain))
            continue;
        String path = cookieAttribute(value, "path");
        path.toLowerCase();

        Array<String> items;
        // Every ';' item except path, expires and domain becomes a name=value pair, and an item
        // without '=' gets an empty value.
        value.split(';', items, false);
        for (int k = 0; k < items.count(); ++k) {
            int eq = items[k].indexOf('=');
            String name = eq < 0 ? items[k] : items[k].substring(0, eq);
            String v = eq < 0 ? String() : items[k].substring(eq + 1);
            name.trim();
            v.trim();
            if (name.isEmpty())
                continue;
            String key = lowerCopy(name);
            if (key == "path" || key == "expires" || key == "domain")
                continue;
            CookieEntry* entry = nullptr;
            // Entries are keyed by domain and path together. A name already in its entry has its
            // value replaced rather than repeated.
            for (int c = 0; c < cookies.count(); ++c) {
                if (cookies[c].domain == domain && cookies[c].path == path) {
                    entry = &cookies[c];
                    break;
                }
            }
            if (!entry) {
                entry = cookies.append();
                entry->domain = domain;
                entry->path = path;
            }
            int at = entry->pairs.indexOf(name.c_str());
            if (at >= 0)
                entry->pairs[at].value = v;
            else
                entry->pairs.add(name.c_str(), v.c_str());
        }
    }
}

} // namespace vel
