// SPDX-License-Identifier: MIT
#pragma once

#include "http/HttpMessage.h"

namespace vel {

class HttpResponse : public HttpMessage {
public:
    HttpResponse();
    ~HttpResponse() override;

    void parseStartLine() override;
    void buildStartLine() override;

    // Also resets status, reason and version.
    void clear() override;

    int status() const { return statusCode; }
    void setStatus(int code) { statusCode = code; }
    const String& reason() const { return reasonText; }
    void setReason(const char* text) { reasonText = text; }
    const String& version() const { return versionText; }
    void setVersion(const char* text) { versionText = text; }

    // Whether the sender keeps the connection after this response: an HTTP/1.1
    // response does; a Connection field of "keep-alive" or "close" (any case)
    // decides instead, and with `proxyConnection` a Proxy-Connection field
    // read the same way afterwards overrides both.
    bool keepsConnection(bool proxyConnection) const;

private:
    int statusCode;
    String reasonText;
    String versionText;
};

} // namespace vel
