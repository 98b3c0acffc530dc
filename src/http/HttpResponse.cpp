#include "http/HttpResponse.h"

namespace vel {

HttpResponse::HttpResponse() : statusCode(0) {}

HttpResponse::~HttpResponse() = default;

void HttpResponse::clear() {
    HttpMessage::clear();
    statusCode = 0;
    reasonText.clear();
    versionText.clear();
}

void HttpResponse::parseStartLine() {
    firstLine.trim();
    int space = firstLine.indexOf(' ');
    if (firstLine.isEmpty() || space < 0)
        throw HttpException();
    versionText = firstLine.substring(0, space);
    String rest = firstLine.substring(space + 1);
    rest.trim();
    int s = rest.indexOf(' ');
    if (s < 0)
        s = rest.length();
    statusCode = parseHttpInt(rest.substring(0, s).c_str());
    reasonText = rest.substring(s);
    reasonText.trim();
}

bool HttpResponse::keepsConnection(bool proxyConnection) const {
    bool keep = versionText == "HTTP/1.1";
    auto decide = [&](const char* field) {
        int i = findHeader(field);
        if (i < 0)
            return;
        const char* v = headerList[i].value.c_str();
        if (equalsIgnoreCase(v, "keep-alive"))
            keep = true;
        else if (equalsIgnoreCase(v, "close"))
            keep = false;
    };
    decide("Connection");
    if (proxyConnection)
        decide("Proxy-Connection");
    return keep;
}

void HttpResponse::buildStartLine() {
    String line;
    format(line, "%s %d %s", versionText.c_str(), statusCode, reasonText.c_str());
    firstLine = line;
}

} // namespace vel
