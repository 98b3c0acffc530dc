// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

#include "base/Array.h"
#include "base/Exceptions.h"
#include "base/NameValueList.h"
#include "base/String.h"
#include "http/HttpInputStream.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "net/BufferedInputStream.h"
#include "net/SocketAddress.h"
#include "net/SocketInputStream.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"

namespace vel {

// Synchronous HTTP/1.0 client over plain TCP: one connection, reused while the
// server keeps it, one deadline per exchange.
class HttpClient {
public:
    class BadResponseException : public Exception {};
    class AuthenticationRequiredException : public BadResponseException {};

    // Longest redirect chain followed within one call; one more 3xx raises
    // BadResponseException.
    static constexpr int maxRedirects = 10;

    struct CookieEntry {
        String domain; // lower-cased
        String path;   // lower-cased
        NameValueList pairs;
    };

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setHeader(const char* name, const char* value);
    void get(const char* url, Array<char>* out);
    HttpInputStream* getStream(const char* url);
    void post(const char* url, const Array<char>& body, Array<char>* out);
    void post(const char* url, const char* body, int length, Array<char>* out);

    // Settings.
    int timeoutSeconds = 60;
    bool keepAlive = true;
    bool followRedirects = true;
    bool useCookies = false;
    ProxyClient proxy;
    // Proxy-Authorization value that last answered a proxy challenge, and the host and port that
    // challenged (the forwarding proxy, or the server itself); sent only there.
    String savedProxyAuthorization;
    String savedProxyAuthorizationHost;
    int savedProxyAuthorizationPort = 0;

    // The address connections leave from (none: the system's choice); see TcpSocket. A URL's
    // host may be an IPv6 literal in brackets, with a zone as "%25" ("http://[fe80::1%25eth0]/").
    void setLocalAddress(std::optional<IpAddress> address);
    const std::optional<IpAddress>& localAddress() const { return connection.localAddress(); }

    const NameValueList& extraHeaders() const { return extraHeaderList; }
    HttpRequest& request() { return req; }
    HttpResponse& response() { return resp; }
    const Array<CookieEntry>& cookieJar() const { return cookies; }
    bool isConnected() const;
    // Connections this client has opened so far (each successful connect); an
    // exchange that raised it needed a new connection.
    int connectionsOpened() const { return openedConnections; }
    // Both ends of the open connection; false when none is open.
    bool connectionEnds(SocketAddress& local, SocketAddress& peer) const;

    // Value of the Cookie field for a URL; empty when nothing matches.
    String cookieValue(const String& url) const;

private:
    void prepare(const char* method, const char* url);
    void execute();
    void sendRequest();
    void sendBytes();
    void attachStreams();
    void openConnection();
    void readResponse();
    void readBody();
    void followRedirect();
    void storeCookies();
    void closeConnection();
    // Milliseconds left in the current exchange; -1 without limit.
    int timeLeft() const;
    void startDeadline();

    // Proxy authentication (407); defined with the authentication routines.
    void answerProxyChallenge();
    void answerBasic();
    void answerDigest();
    void answerNtlm();
    // Host and port that receive this client's requests: the forwarding proxy or the server.
    void requestPeer(String& host, int& port);
    void saveProxyAnswer(const String& answer);
    bool savedProxyAnswerFits();

    NameValueList extraHeaderList;
    TcpSocket connection;
    String connectedHost;
    int connectedPort = 0;
    int64_t deadline = 0; // monotonic ms
    HttpRequest req;
    HttpResponse resp;
    Array<char> requestBytes;
    Array<char>* output = nullptr;
    Array<char> discarded; // body sink when the caller passes no array
    bool streamMode = false;
    bool ntlmInProgress = false;
    // Proxy challenges answered for the current request; lets the answer
    // stop a proxy that keeps rejecting the credentials.
    int proxyChallengeRounds = 0;
    int redirectDepth = 0;
    int openedConnections = 0;
    Array<CookieEntry> cookies;
    SocketInputStream socketStream;
    BufferedInputStream bufferedStream;
    HttpInputStream bodyStream;
};

} // namespace vel
