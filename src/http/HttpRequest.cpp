// SPDX-License-Identifier: MIT
#include "http/HttpRequest.h"

#include <cstring>
#include <string.h> // memmem

namespace vel {

// Port 80 and origin form apply until a URL or a start line says otherwise.
HttpRequest::HttpRequest() : portNumber(80), absolute(false) {}

HttpRequest::~HttpRequest() = default;

// An empty or null name adds nothing. A Host field, matched in any case, also sets host() and
// perhaps port() through setHost.
void HttpRequest::addHeader(const char* name, const char* value) {
    if (!name || !*name)
        return;
    HttpMessage::addHeader(name, value);
    if (equalsIgnoreCase(name, "host"))
        setHost(value);
}

// Runs once the head is read, so host() and port() follow the Host field that findHeader finds,
// whatever earlier calls had set.
void HttpRequest::headComplete() {
    int i = findHeader("Host");
    if (i >= 0) {
        String value = headerList[i].value;
        setHost(value.c_str());
    }
}

// A null text gives an empty method; setVersion treats null the same way.
void HttpRequest::setMethod(const char* text) {
    methodText = text ? text : "";
}

void HttpRequest::setVersion(const char* text) {
    versionText = text ? text : "";
}

void HttpRequest::setHost(const char* text) {
    setHostPart(text ? text : "", text ? static_cast<int>(std::strlen(text)) : 0);
}

void HttpRequest::setHostPart(const char* text, int length) {
    // Only a part that starts with '[' and holds a ']' within `length` is read as IPv6. Otherwise
    // the first ':' splits the host from the port.
    const void* bracket =
        length > 0 && text[0] == '[' ? std::memchr(text, ']', static_cast<std::size_t>(length)) : nullptr;
    if (bracket) {
        int end = static_cast<int>(static_cast<const char*>(bracket) - text);
        hostText.clear();
        hostText.reserve(end);
        // Copies what lies between the brackets, so "[fe80::1%25eth0]" gives "fe80::1%eth0".
        for (int i = 1; i < end; ++i) {
            hostText.append(text[i]);
            // After a '%' followed by "25", both digits are skipped, so the zone delimiter is kept
            // once, decoded.
            if (text[i] == '%' && i + 2 < end && text[i + 1] == '2' && text[i + 2] == '5')
                i += 2;
        }
        // The port is read only right after ']', as in "[::1]:8080" giving 8080. With no ":port"
        // there, port() keeps its value.
        if (end + 1 < length && text[end + 1] == ':')
            portNumber = static_cast<unsigned short>(toInt(text + end + 2));
        return;
    }
    // "example.com:8443" gives host "example.com" and port 8443. With no ':' at all, port() is
    // left unchanged.
    const void* colon = std::memchr(text, ':', static_cast<std::size_t>(length));
    if (!colon) {
        hostText.assign(text, length);
        return;
    }
    int at = static_cast<int>(static_cast<const char*>(colon) - text);
    // What follows the part (a '/', trailing white space, the end) ends the number
    // just as the part's own end would.
    portNumber = static_cast<unsigned short>(toInt(text + at + 1));
    hostText.assign(text, at);
}

// Each call resets scheme, host, path and port before parsing, so nothing of an earlier URL
// survives.
void HttpRequest::setUrl(const char* url) {
    // Trimmed and split where it stands: only the parts are copied.
    const char* text = url ? url : "";
    int end = static_cast<int>(std::strlen(text));
    while (end > 0 && isHeadSpace(text[end - 1]))
        --end;
    int start = 0;
    while (start < end && isHeadSpace(text[start]))
        ++start;
    text += start;
    const int length = end - start;
    schemeText.clear();
    hostText.clear();
    pathText.clear();
    portNumber = 80;
    // Without "://" the whole trimmed text is the path and the request is in origin form, as with
    // "/a?b".
    const void* sep = ::memmem(text, static_cast<std::size_t>(length), "://", 3);
    if (!sep) {
        absolute = false;
        pathText.assign(text, length);
    } else {
        int at = static_cast<int>(static_cast<const char*>(sep) - text);
        schemeText.assign(text, at);
        const char* rest = text + at + 3;
        int restLength = length - at - 3;
        const void* slash = std::memchr(rest, '/', static_cast<std::size_t>(restLength));
        if (slash) {
            int hostLength = static_cast<int>(static_cast<const char*>(slash) - rest);
            setHostPart(rest, hostLength);
            pathText.assign(rest + hostLength, restLength - hostLength);
        } else {
            setHostPart(rest, restLength);
            pathText = "/";
        }
        absolute = true;
    }
    // An empty scheme, which includes every origin-form URL, becomes "http"; an empty path becomes
    // "/".
    if (schemeText.isEmpty())
        schemeText = "http";
    if (pathText.isEmpty())
        pathText = "/";
}

// A host holding ':' is taken as IPv6 and bracketed. "fe80::1%eth0" gives "[fe80::1%25eth0]" with
// `zone` and "[fe80::1]" without it.
void HttpRequest::appendHost(String& out, bool zone) const {
    if (hostText.indexOf(':') < 0) {
        out.append(hostText);
        return;
    }
    int percent = hostText.indexOf('%');
    out.append('[');
    if (percent < 0) {
        out.append(hostText);
    } else {
        out.append(hostText.data(), percent);
        if (zone)
            out.append("%25", 3).append(hostText.data() + percent + 1, hostText.length() - percent - 1);
    }
    out.append(']');
}

String HttpRequest::authority() const {
    String out;
    appendHost(out, true);
    // Ports 80 and 0 are left out, so host "h" gives "h" with port 80 and "h:8080" with port 8080.
    if (portNumber != 80 && portNumber != 0) {
        String port;
        format(port, ":%d", portNumber);
        out.append(port);
    }
    return out;
}

String HttpRequest::url() const {
    String out(schemeText);
    out.append("://", 3);
    out.append(authority());
    out.append(pathText);
    return out;
}

// Not const, because an empty host is filled from the Host field on first use; it stays empty when
// there is no such field.
String HttpRequest::hostName() {
    if (hostText.isEmpty()) {
        // Looked up without header(), which would add an empty Host field.
        int i = findHeader("Host");
        if (i >= 0) {
            String value = headerList[i].value;
            setHost(value.c_str());
        }
    }
    return hostText;
}

// Expects "METHOD target VERSION". A trimmed line with fewer than two spaces throws HttpException.
void HttpRequest::parseStartLine() {
    firstLine.trim();
    int space = firstLine.indexOf(' ');
    if (space < 0)
        throw HttpException();
    methodText = firstLine.substring(0, space);
    methodText.trim();
    String rest = firstLine.substring(space + 1);
    rest.trim();
    int space2 = rest.indexOf(' ');
    if (space2 < 0)
        throw HttpException();
    String target = rest.substring(0, space2);
    versionText = rest.substring(space2 + 1);
    versionText.trim();
    // CONNECT carries an authority such as "proxy:443". A scheme before it is cut off, and the
    // port is reset to 80 first, so a target without ":port" means 80.
    if (methodText == "CONNECT") {
        int sep = target.indexOf("://");
        if (sep >= 0)
            target = target.substring(sep + 3);
        portNumber = 80;
        setHostPart(target.c_str(), target.length());
    } else {
        setUrl(target.c_str());
    }
    // Whether a host was found decides absolute form, overriding what setUrl set.
    absolute = !hostText.isEmpty();
}

void HttpRequest::buildStartLine() {
    // Written in place, each field reserved once.
    if (!hostText.isEmpty() || portNumber != 80) {
        // A Host field is written only when there is a host or a port other than 80. Its ":port"
        // appears only for ports other than 80.
        String port = portNumber != 80 ? fromInt(portNumber) : String();
        String& host = header("Host").value;
        host.clear();
        // The two extra bytes leave room for IPv6 brackets.
        host.reserve(hostText.length() + 2 + (port.isEmpty() ? 0 : port.length() + 1));
        appendHost(host, false);
        if (!port.isEmpty())
            host.append(':').append(port);
    }
    // Absolute form sends the full url() with the zone; otherwise only the path is sent, as in
    // "GET /x HTTP/1.1".
    String absoluteTarget = absolute ? url() : String();
    const String& target = absolute ? absoluteTarget : pathText;
    firstLine.clear();
    firstLine.reserve(methodText.length() + target.length() + versionText.length() + 2);
    firstLine.append(methodText).append(' ').append(target).append(' ').append(versionText);
}

} // namespace vel
