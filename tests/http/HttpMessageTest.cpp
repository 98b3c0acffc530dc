// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/StdString.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "support/MemoryStream.h"

using namespace vel;

namespace {

// Uses an empty buffer when the array has no data pointer, so a body that was never filled
// compares equal to "".
std::string bytes(const Array<char>& a) {
    return std::string(a.data() ? a.data() : "", a.count());
}
// Goes through header(), which appends an empty field when the name is missing, so a lookup can
// change the header count.
std::string value(HttpMessage& m, const char* name) {
    return str(m.header(name).value);
}

void feedAll(HttpMessage& m, const std::string& s) {
    m.feed(s.data(), static_cast<int>(s.size()));
}

// One byte per call puts every line end and field boundary on a call boundary.
void feedBytewise(HttpMessage& m, const std::string& s) {
    for (char c : s)
        m.feed(&c, 1);
}

// Has no Content-Length field, so after the blank line the message waits in the Body state with no
// length.
const std::string ssdpReply = "HTTP/1.1 200 OK\r\n"
                              "ST: upnp:rootdevice\r\n"
                              "LOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n"
                              "\r\n";

} // namespace

// Both feeding styles must give the same result, and name lookups ignore case, so "st" finds the
// ST field.
TEST(HttpMessage, SsdpReplyParsesWholeOrBytewise) {
    for (bool bytewise : {false, true}) {
        HttpResponse r;
        if (bytewise)
            feedBytewise(r, ssdpReply);
        else
            feedAll(r, ssdpReply);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(str(r.reason()), "OK");
        EXPECT_EQ(str(r.version()), "HTTP/1.1");
        EXPECT_EQ(value(r, "st"), "upnp:rootdevice");
        EXPECT_EQ(value(r, "location"), "http://10.0.0.1:5000/rootDesc.xml");
        EXPECT_EQ(r.state(), HttpMessage::Body);
        // Without the field, contentLength() reports 0, yet the message stays in Body instead of
        // completing.
        EXPECT_FALSE(r.hasContentLength());
        EXPECT_EQ(r.contentLength(), 0);
    }
}

TEST(HttpMessage, LineTerminators) {
    // LF, LF CR and CR LF are each accepted as line ends; in every case the trailing "x" is the
    // only body byte.
    for (const char* eol : {"\n", "\n\r", "\r\n"}) {
        std::string e(eol);
        HttpResponse r;
        feedAll(r, "HTTP/1.1 204 No Content" + e + "A: 1" + e + e + "x");
        EXPECT_EQ(r.status(), 204) << "terminator " << e.size();
        EXPECT_EQ(value(r, "a"), "1");
        EXPECT_EQ(r.state(), HttpMessage::Body);
        EXPECT_EQ(bytes(r.body()), "x");
    }
    // A single LF as the last byte received does not end the line yet.
    HttpResponse r;
    feedAll(r, "HTTP/1.1 200 OK\nA: 1\n");
    // The parser stores the field only when the next byte arrives, because a CR might still follow
    // the LF.
    EXPECT_EQ(r.findHeader("A"), -1);
    feedAll(r, "B");
    EXPECT_EQ(value(r, "A"), "1");
}

TEST(HttpMessage, ContentLengthBoundsTheBody) {
    HttpResponse r;
    // The length of 5 takes "abcde" and drops "fg", and the message becomes Complete.
    feedAll(r, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcdefg");
    EXPECT_EQ(bytes(r.body()), "abcde");
    EXPECT_EQ(r.state(), HttpMessage::Complete);
    // Any byte fed after Complete throws and leaves the body unchanged.
    EXPECT_THROW(feedAll(r, "\r\n"), HttpException);
    EXPECT_EQ(bytes(r.body()), "abcde");

    HttpResponse pieces;
    // The body arrives in two parts: 2 bytes, then 5, of which only the first 3 are used.
    feedAll(pieces, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nab");
    EXPECT_EQ(pieces.state(), HttpMessage::Body);
    feedAll(pieces, "cdefg");
    EXPECT_EQ(bytes(pieces.body()), "abcde");
    EXPECT_EQ(pieces.state(), HttpMessage::Complete);
    EXPECT_THROW(feedAll(pieces, "\r\n"), HttpException);

    HttpResponse empty;
    // A length of zero completes the message at the blank line itself.
    feedAll(empty, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(empty.state(), HttpMessage::Complete);
    EXPECT_TRUE(empty.hasContentLength());
}

TEST(HttpMessage, NegativeOrHugeContentLength) {
    HttpResponse neg;
    // A negative length throws, and afterwards the field does not count as a length.
    EXPECT_THROW(feedAll(neg, "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc"), HttpException);
    EXPECT_FALSE(neg.hasContentLength());
    EXPECT_EQ(neg.contentLength(), 0);

    HttpResponse huge;
    // A length beyond int range is clamped to 2147483647, so three bytes leave the message waiting
    // in Body.
    feedAll(huge, "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc");
    EXPECT_TRUE(huge.hasContentLength());
    EXPECT_EQ(huge.contentLength(), 2147483647);
    EXPECT_EQ(bytes(huge.body()), "abc");
    EXPECT_EQ(huge.state(), HttpMessage::Body);

    // Set by hand rather than parsed: still never a size.
    HttpRequest byHand;
    // The check reads the stored field, so a negative value added by hand is rejected just as a
    // parsed one is.
    byHand.addHeader("Content-Length", "-1");
    EXPECT_FALSE(byHand.hasContentLength());
    EXPECT_EQ(byHand.contentLength(), 0);
}

TEST(HttpMessage, MalformedLines) {
    HttpResponse folded;
    // A line that starts with a space throws; the field before it keeps its value, so only one
    // header remains.
    EXPECT_THROW(feedAll(folded, "HTTP/1.1 200 OK\r\nX-A: one\r\n more\r\n\r\n"), HttpException);
    EXPECT_EQ(folded.headers().count(), 1);
    EXPECT_EQ(value(folded, "X-A"), "one");

    HttpResponse emptyName;
    // An empty field name throws.
    EXPECT_THROW(feedAll(emptyName, "HTTP/1.1 200 OK\r\n: x\r\n"), HttpException);

    HttpResponse spaced;
    // Spaces around the colon and the value are trimmed, and names match in any case, so all three
    // fields read "value".
    feedAll(spaced, "HTTP/1.1 200 OK\r\nKey:value\r\nKey :  value \r\nkey: value\r\n\r\n");
    EXPECT_EQ(spaced.headers().count(), 3);
    // Each findHeader call starts one past the previous match, which walks through every KEY field
    // in turn.
    for (int i = spaced.findHeader("KEY"), n = 0; n < 3; i = spaced.findHeader("KEY", i + 1), ++n) {
        ASSERT_GE(i, 0);
        EXPECT_EQ(str(spaced.headers()[i].value), "value");
    }
}

// After the version, the code is read as a number as far as digits go, so "+20x0" gives 20 and
// "abc" gives 0. The reason starts after the next space and keeps its inner spaces but loses the
// outer ones. A tab after the code leaves no reason.
TEST(HttpResponse, StatusLines) {
    struct Case {
        const char* line;
        bool throws;
        int status;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1", true, 0, ""},
        {"", true, 0, ""},
        {"HTTP/1.1 200", false, 200, ""},
        {"HTTP/1.1 abc Bad", false, 0, "Bad"},
        {"HTTP/1.0   404   Not  Found ", false, 404, "Not  Found"},
        {"HTTP/1.1 \t 301\tMoved", false, 301, ""}, // only a space ends the code
        {"HTTP/1.1 +20x0 A B", false, 20, "A B"},
    };
    for (const Case& c : cases) {
        HttpResponse r;
        // Each status line is followed by a field and a blank line, so the whole head is parsed.
        std::string text = std::string(c.line) + "\r\nX: y\r\n\r\n";
        if (c.throws) {
            EXPECT_THROW(feedAll(r, text), HttpException) << c.line;
            continue;
        }
        feedAll(r, text);
        EXPECT_EQ(r.status(), c.status) << c.line;
        EXPECT_EQ(str(r.reason()), c.reason) << c.line;
    }
}

TEST(HttpMessage, HeaderListOperations) {
    HttpResponse m;
    // Empty and null names are never found, and adding them does nothing.
    EXPECT_EQ(m.findHeader(""), -1);
    EXPECT_EQ(m.findHeader(nullptr), -1);
    m.addHeader("", "x");
    m.addHeader(nullptr, "x");
    EXPECT_EQ(m.headers().count(), 0);

    m.addHeader("A", "1");
    m.addHeader("B", "2");
    m.addHeader("a", "3");
    EXPECT_EQ(m.findHeader("A"), 0);
    // Starting the search at index 1 skips the first match and finds "a" at index 2.
    EXPECT_EQ(m.findHeader("A", 1), 2);
    m.header("A").value = "x"; // replaces the first in place
    EXPECT_EQ(str(m.headers()[0].value), "x");
    EXPECT_EQ(value(m, "missing"), "");
    EXPECT_EQ(m.headers().count(), 4); // the read added an empty field at the end
    // Removes the first match in any case, here "A" at index 0, so "B" moves to the front.
    EXPECT_TRUE(m.removeHeader("a"));
    EXPECT_EQ(str(m.headers()[0].name), "B");
    EXPECT_FALSE(m.removeHeader("nope"));
    EXPECT_FALSE(m.removeHeader(""));

    m.setStatus(500);
    m.setVersion("HTTP/1.1");
    m.setReason("Internal Error");
    m.body().appendBytes("xy", 2);
    Array<char> out;
    // The output is the version, status and reason, then each field in order, including the empty
    // one the lookup added, then a blank line and the body.
    m.serialize(out);
    EXPECT_EQ(bytes(out), "HTTP/1.1 500 Internal Error\r\nB: 2\r\na: 3\r\nmissing: \r\n\r\nxy");

    m.setReadTimeout(77);
    // clear() resets the headers, body, status and parse state, but keeps the read timeout.
    m.clear();
    EXPECT_EQ(m.headers().count(), 0);
    EXPECT_EQ(m.body().count(), 0);
    EXPECT_EQ(m.status(), 0);
    EXPECT_EQ(m.state(), HttpMessage::StartLine);
    EXPECT_EQ(m.readTimeout(), 77);
}

// The scheme defaults to http, and text without "://" is taken whole as the path and is not
// absolute form. The port defaults to 80 even for https. A port of 70000 keeps its low 16 bits,
// 70000 - 65536 = 4464.
TEST(HttpRequest, SetUrl) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        bool absolute;
    } cases[] = {
        {"http://h:8080", "http", "h", 8080, "/", true},
        {"/a/b?c", "http", "", 80, "/a/b?c", false},
        {"h:81/x", "http", "", 80, "h:81/x", false},
        {"https://secure/p", "https", "secure", 80, "/p", true},
        {"  http://h/p?q=1  ", "http", "h", 80, "/p?q=1", true},
        {"://h:70000/", "http", "h", 70000 & 0xffff, "/", true},
        {"http:///x", "http", "", 80, "/x", true},
        {"", "http", "", 80, "/", false},
        {"http://h:/80", "http", "h", 0, "/80", true}, // the path does not lend the port digits
        {"http://h: \t", "http", "h", 0, "/", true},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        // The preset 1234 never survives: a URL without a port gives 80, and an empty or blank
        // port gives 0.
        r.setPort(1234);
        r.setUrl(c.url);
        EXPECT_EQ(str(r.scheme()), c.scheme) << c.url;
        EXPECT_EQ(str(r.host()), c.host) << c.url;
        EXPECT_EQ(r.port(), c.port) << c.url;
        EXPECT_EQ(str(r.path()), c.path) << c.url;
        EXPECT_EQ(r.absoluteForm(), c.absolute) << c.url;
    }
    HttpRequest r;
    // url() is rebuilt from the parts and leaves out port 80.
    r.setUrl("http://h:8080/a?b");
    EXPECT_EQ(str(r.url()), "http://h:8080/a?b");
    r.setUrl("http://h:80/a");
    EXPECT_EQ(str(r.url()), "http://h/a");
}

// The brackets are removed for host() and put back in url() and in the Host field. "%25" in the
// URL becomes "%" in the host, the Host field drops the zone, and url() encodes "%" as "%25"
// again, so "%2" comes back as "%252". Text between "]" and ":" drops the port, and an unclosed
// bracket is kept as part of the host.
TEST(HttpRequest, BracketedIPv6Hosts) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
        const char* hostField; // "" for no Host field
        const char* rebuilt;   // url()
    } cases[] = {
        {"http://[2001:db8:77::1]:5000/ctl/IP6FCtl", "2001:db8:77::1", 5000, "/ctl/IP6FCtl",
         "[2001:db8:77::1]:5000", "http://[2001:db8:77::1]:5000/ctl/IP6FCtl"},
        {"http://[::1]/x", "::1", 80, "/x", "[::1]", "http://[::1]/x"},
        {"http://[::1]:80", "::1", 80, "/", "[::1]", "http://[::1]/"},
        // RFC 6874: the zone is "%25" in a URL, and only the sender can read it.
        {"http://[fe80::1%25eth0]:49152/ctl", "fe80::1%eth0", 49152, "/ctl", "[fe80::1]:49152",
         "http://[fe80::1%25eth0]:49152/ctl"},
        {"http://[fe80::1%2]/", "fe80::1%2", 80, "/", "[fe80::1]", "http://[fe80::1%252]/"},
        // Damaged forms stay within their bytes and give some host or none.
        {"http://[::1]x:99/p", "::1", 80, "/p", "[::1]", "http://[::1]/p"},
        {"http://[::1]:/p", "::1", 0, "/p", "[::1]:0", "http://[::1]/p"},
        {"http://[]:81/", "", 81, "/", ":81", "http://:81/"},
        {"http://[%25]/", "%", 80, "/", "%", "http://%/"},
        {"http://[%2/", "[%2", 80, "/", "[%2", "http://[%2/"},
        {"http://[", "[", 80, "/", "[", "http://[/"},
        {"http://]:82/", "]", 82, "/", "]:82", "http://]:82/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest r;
        r.setMethod("GET");
        r.setVersion("HTTP/1.0");
        r.setUrl(c.url);
        EXPECT_EQ(str(r.host()), c.host);
        EXPECT_EQ(r.port(), c.port);
        EXPECT_EQ(str(r.path()), c.path);
        EXPECT_EQ(str(r.url()), c.rebuilt);
        // serializeHead is what writes the Host field from the host and port, leaving out port 80.
        r.serializeHead();
        EXPECT_EQ(value(r, "Host"), c.hostField);
    }

    // A request as a server reads it.
    HttpRequest connect;
    // The CONNECT target is host and port only, with the brackets stripped as setUrl strips them.
    feedAll(connect, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(str(connect.host()), "2001:db8::1");
    EXPECT_EQ(connect.port(), 443);
    HttpRequest get;
    // In a request with only a path, the Host field supplies both host and port.
    feedAll(get, "GET /a HTTP/1.0\r\nHost: [::1]:8000\r\n\r\n");
    EXPECT_EQ(str(get.hostName()), "::1");
    EXPECT_EQ(get.port(), 8000);
}

TEST(HttpRequest, StartLineAndHost) {
    HttpRequest r;
    r.setMethod("POST");
    r.setUrl("/ctl");
    r.setVersion("HTTP/1.0");
    // Sets both host and port from "host:port"; serializeHead then adds the Host field after the
    // fields already present.
    r.setHost("10.0.0.1:49152");
    r.header("SOAPAction").value = "x";
    EXPECT_EQ(str(r.serializeHead()), "POST /ctl HTTP/1.0\r\nSOAPAction: x\r\nHost: 10.0.0.1:49152\r\n\r\n");

    // The Host field is rewritten without port 80 and replaced in place, so the count stays at 2.
    r.setPort(80);
    r.serializeHead();
    EXPECT_EQ(value(r, "Host"), "10.0.0.1");
    EXPECT_EQ(r.headers().count(), 2);

    r.setAbsoluteForm(true);
    r.setUrl("http://h:81/p");
    r.setAbsoluteForm(true);
    r.serializeHead();
    // In absolute form the start line carries the whole rebuilt URL, including the port 81 that is
    // not the default.
    EXPECT_EQ(str(r.startLine()), "POST http://h:81/p HTTP/1.0");

    HttpRequest h;
    // Text that starts with a colon sets only the port, and a name without a colon leaves the port
    // as it was.
    h.setHost(":8080");
    EXPECT_EQ(str(h.host()), "");
    EXPECT_EQ(h.port(), 8080);
    h.setHost("plain");
    EXPECT_EQ(h.port(), 8080);
    // Adding a Host field under a name in any case also updates the host and port.
    h.addHeader("HOST", "other:9");
    EXPECT_EQ(str(h.host()), "other");
    EXPECT_EQ(h.port(), 9);
}

// CONNECT accepts both "host:port" and a URL. The path is checked only where the table gives one.
TEST(HttpRequest, ParsedRequests) {
    struct Case {
        const char* head;
        const char* method;
        const char* host;
        int port;
        const char* path;
        bool absolute;
    } cases[] = {
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT", "h", 443, nullptr, true},
        {"CONNECT http://h HTTP/1.0\r\n\r\n", "CONNECT", "h", 80, nullptr, true},
        {"GET /a?b HTTP/1.0\r\nHost: x:8000\r\n\r\n", "GET", "x", 8000, "/a?b", false},
        {"POST http://t:81/s HTTP/1.0\r\n\r\n", "POST", "t", 81, "/s", true},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        feedAll(r, c.head);
        EXPECT_EQ(str(r.method()), c.method) << c.head;
        EXPECT_EQ(str(r.host()), c.host) << c.head;
        EXPECT_EQ(r.port(), c.port) << c.head;
        if (c.path) {
            EXPECT_EQ(str(r.path()), c.path) << c.head;
        }
        EXPECT_EQ(r.absoluteForm(), c.absolute) << c.head;
    }
    // A request line with no version, with one or two words, throws.
    for (const char* bad : {"GET\r\n", "GET /x\r\n"}) {
        HttpRequest r;
        EXPECT_THROW(feedAll(r, bad), HttpException) << bad;
    }
    HttpRequest r;
    feedAll(r, "GET / HTTP/1.0\r\nHost: named:81\r\n\r\n");
    // hostName() takes the name from the Host field without its port.
    EXPECT_EQ(str(r.hostName()), "named");
}

TEST(HttpMessage, ReadHeadLeavesTheBodyInTheStream) {
    // readHead stops at the blank line and leaves the body bytes unread in the stream.
    test::MemoryStream in("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    HttpResponse r;
    r.readHead(in);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.state(), HttpMessage::Body);
    EXPECT_EQ(r.body().count(), 0);
    EXPECT_EQ(in.rest(), "body");

    // A zero length completes right after the head, and the bytes that follow stay in the stream.
    test::MemoryStream zero("HTTP/1.1 200 OK\nContent-Length: 0\n\nnext");
    HttpResponse z;
    z.readHead(zero);
    EXPECT_EQ(z.state(), HttpMessage::Complete);
    EXPECT_EQ(zero.rest(), "next");
}

// Reading a head line by line parses what feeding its bytes parses: also where a line
// holds a carriage return of its own, which the parser takes for a line end.
TEST(HttpMessage, ReadHeadParsesAsFeedingTheBytesDoes) {
    // The second head has a lone CR inside a line, the third has a tab at the start of a line, and
    // the fourth has leading spaces and a CR before the final CR LF.
    const std::string heads[] = {
        "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n",
        "HTTP/1.0 200 OK\r\nA: 1\rB: 2\r\nC:3\r\n\r\n",
        "HTTP/1.1 404 Not Found\nX:  spaced value  \n\tY: z\n\n",
        "  HTTP/1.1 200 OK\r\nA: 1\r\n\r\r\n",
    };
    auto summary = [](HttpResponse& m) {
        std::string s = str(m.startLine()) + "|" + std::to_string(m.status());
        for (int i = 0; i < m.headers().count(); ++i)
            s += "|" + str(m.headers()[i].name) + "=" + str(m.headers()[i].value);
        return s;
    };
    for (const std::string& head : heads) {
        HttpResponse fed;
        feedAll(fed, head + "body"); // the parser sees a line end only with a byte after it
        test::MemoryStream in(head);
        HttpResponse read;
        read.readHead(in);
        EXPECT_EQ(summary(read), summary(fed)) << head;
    }
}

// A stream that ends before the blank line throws, yet a start line that was read is still parsed.
// That is why the status is 200 even without its line end, though the message never completes.
TEST(HttpMessage, ReadHeadRefusesAHeadCutOffByTheEnd) {
    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"", 0},
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 200},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r", 200},
    };
    for (const Case& c : cases) {
        test::MemoryStream in(c.text);
        HttpResponse r;
        EXPECT_THROW(r.readHead(in), IOException) << c.text;
        EXPECT_EQ(r.status(), c.status) << c.text;
        EXPECT_NE(r.state(), HttpMessage::Complete) << c.text;
    }
}

// The filler fields push the head past maxHeadBytes, so readHead throws after parsing only the
// status line.
TEST(HttpMessage, ReadHeadBoundsTheHead) {
    const std::size_t bound = HttpMessage::maxHeadBytes;
    std::string fields;
    while (fields.size() < bound)
        fields += "X-Filler: 0123456789abcdef\r\n";
    test::MemoryStream endless("HTTP/1.1 200 OK\r\n" + fields + "\r\n");
    HttpResponse r;
    EXPECT_THROW(r.readHead(endless), IOException);
    EXPECT_EQ(r.status(), 200);

    // A head of exactly the bound is still read.
    std::string head = "HTTP/1.1 200 OK\r\nX: \r\n\r\n";
    // The base head is 24 bytes (17 + 5 + 2). The 'v' padding goes in at index 20, inside the X
    // value before the final CR LF CR LF, so the head is exactly bound bytes long.
    test::MemoryStream full(head.insert(head.size() - 4, std::string(bound - head.size(), 'v')) + "body");
    HttpResponse f;
    f.readHead(full);
    EXPECT_EQ(f.state(), HttpMessage::Body);
    EXPECT_EQ(full.rest(), "body");
}

// Each input is fed in two calls, split at every possible point, and must give the same state,
// body, fields and exception as feeding it whole.
TEST(HttpMessage, EverySplitGivesTheSameOutcome) {
    const std::string inputs[] = {
        ssdpReply,
        "HTTP/1.0 200 OK\nContent-Length: 3\n\rX:1\n\rabcdef",
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabXY\r\nmore",
        "HTTP/1.1 200 OK\r\nA: 1\r\n  folded\r\n\r\n",
        "GET http://h:81/p?q HTTP/1.0\r\nHost: other:82\r\nContent-Length: 4\r\n\r\nbody",
    };
    auto summary = [](HttpMessage& m) {
        std::string s = str(m.startLine()) + "|" + std::to_string(m.state()) + "|" + bytes(m.body());
        for (int i = 0; i < m.headers().count(); ++i)
            s += "|" + str(m.headers()[i].name) + "=" + str(m.headers()[i].value);
        return s;
    };
    for (const std::string& in : inputs) {
        // Only the request input starts with GET, and for it the host and port are compared too.
        bool isRequest = in.rfind("GET", 0) == 0;
        auto run = [&](std::size_t cut, bool& failed) {
            HttpRequest req;
            HttpResponse resp;
            HttpMessage& m = isRequest ? static_cast<HttpMessage&>(req) : resp;
            failed = false;
            try {
                // A cut of 0 makes the first call empty, and the whole run's cut makes the second
                // call empty.
                m.feed(in.data(), static_cast<int>(cut));
                m.feed(in.data() + cut, static_cast<int>(in.size() - cut));
            } catch (HttpException&) {
                failed = true;
            }
            // The summary is taken even after a throw, so what was parsed before the failure must
            // match as well.
            return summary(m) + (isRequest ? "|" + str(req.host()) + ":" + std::to_string(req.port()) : "");
        };
        bool wholeFailed;
        std::string whole = run(in.size(), wholeFailed);
        for (std::size_t cut = 0; cut < in.size(); ++cut) {
            bool failed;
            EXPECT_EQ(run(cut, failed), whole) << "split at " << cut << " of " << in;
            EXPECT_EQ(failed, wholeFailed) << "split at " << cut << " of " << in;
        }
    }
}
