// SPDX-License-Identifier: MIT
#include "http/HttpResponse.h"

#include <cstring>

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
    // Version, code and reason taken where they stand in the line, without copies of its parts.
    const char* text = firstLine.c_str();
    versionText.assign(text, space);
    int rest = space + 1; // the trimmed line ends in no space: only the start of the rest is trimmed
    while (rest < firstLine.length() && isHeadSpace(text[rest]))
        ++rest;
    const void* gap = std::memchr(text + rest, ' ', static_cast<std::size_t>(firstLine.length() - rest));
    int codeEnd = gap ? static_cast<int>(static_cast<const char*>(gap) - text) : firstLine.length();
    statusCode = toInt(text + rest); // stops at the space, the line's end or a NUL
    int reason = codeEnd;
    while (reason < firstLine.length() && isHeadSpace(text[reason]))
        ++reason;
    reasonText.assign(text + reason, firstLine.length() - reason);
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
