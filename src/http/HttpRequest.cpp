#include "http/HttpRequest.h"

namespace vel {

HttpRequest::HttpRequest() : portNumber(80), absolute(false) {}

HttpRequest::~HttpRequest() = default;

void HttpRequest::addHeader(const char* name, const char* value) {
    if (!name || !*name)
        return;
    HttpMessage::addHeader(name, value);
    if (equalsIgnoreCase(name, "host"))
        setHost(value);
}

void HttpRequest::headComplete() {
    int i = findHeader("Host");
    if (i >= 0) {
        String value = headerList[i].value;
        setHost(value.c_str());
    }
}

void HttpRequest::setMethod(const char* text) {
    methodText = text ? text : "";
}

void HttpRequest::setVersion(const char* text) {
    versionText = text ? text : "";
}

void HttpRequest::setHost(const char* text) {
    String t(text ? text : "");
    int colon = t.indexOf(':');
    if (colon < 0) {
        hostText = t;
        return;
    }
    portNumber = static_cast<unsigned short>(parseHttpInt(t.c_str() + colon + 1));
    hostText = t.substring(0, colon);
}

void HttpRequest::setUrl(const char* url) {
    String text(url ? url : "");
    text.trim();
    schemeText.clear();
    hostText.clear();
    pathText.clear();
    portNumber = 80;
    int sep = text.indexOf("://");
    if (sep < 0) {
        absolute = false;
        pathText = text;
    } else {
        schemeText = text.substring(0, sep);
        String rest = text.substring(sep + 3);
        int slash = rest.indexOf('/');
        if (slash >= 0) {
            setHost(rest.substring(0, slash).c_str());
            pathText = rest.substring(slash);
        } else {
            setHost(rest.c_str());
            pathText = "/";
        }
        absolute = true;
    }
    if (schemeText.isEmpty())
        schemeText = "http";
    if (pathText.isEmpty())
        pathText = "/";
}

String HttpRequest::url() const {
    String out(schemeText);
    out.append("://", 3);
    out.append(hostText);
    if (portNumber != 80 && portNumber != 0) {
        String port;
        format(port, ":%d", portNumber);
        out.append(port);
    }
    out.append(pathText);
    return out;
}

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
    if (methodText == "CONNECT") {
        int sep = target.indexOf("://");
        if (sep >= 0)
            target = target.substring(sep + 3);
        hostText = target;
        portNumber = 80;
        int colon = target.indexOf(':');
        if (colon >= 0) {
            hostText = target.substring(0, colon);
            portNumber = static_cast<unsigned short>(parseHttpInt(target.c_str() + colon + 1));
        }
    } else {
        setUrl(target.c_str());
    }
    absolute = !hostText.isEmpty();
}

void HttpRequest::buildStartLine() {
    // Written in place, each field reserved once: no temporaries per request.
    String port;
    if (portNumber != 80)
        port = ':' + fromInt(portNumber);
    if (!hostText.isEmpty() || !port.isEmpty()) {
        String& host = header("Host").value;
        host.clear();
        host.reserve(hostText.length() + port.length());
        host.append(hostText);
        host.append(port);
    }
    String absoluteTarget = absolute ? url() : String();
    const String& target = absolute ? absoluteTarget : pathText;
    firstLine.clear();
    firstLine.reserve(methodText.length() + target.length() + versionText.length() + 2);
    firstLine.append(methodText).append(' ').append(target).append(' ').append(versionText);
}

} // namespace vel
