// SPDX-License-Identifier: MIT
#pragma once

#include "http/HttpMessage.h"

namespace vel {

class HttpRequest : public HttpMessage {
public:
    HttpRequest();
    ~HttpRequest() override;

    void addHeader(const char* name, const char* value) override;
    void headComplete() override;
    void parseStartLine() override;
    void buildStartLine() override;

    void setMethod(const char* text);
    void setVersion(const char* text);
    void setUrl(const char* url);
    void setHost(const char* text);
    String url() const;
    String hostName();

    const String& method() const { return methodText; }
    const String& scheme() const { return schemeText; }
    const String& host() const { return hostText; }
    unsigned short port() const { return portNumber; }
    void setPort(unsigned short p) { portNumber = p; }
    const String& path() const { return pathText; }
    void setPath(const char* text) { pathText = text; }
    const String& version() const { return versionText; }
    bool absoluteForm() const { return absolute; }
    void setAbsoluteForm(bool on) { absolute = on; }

private:
    // host[:port] of `length` bytes.
    void setHostPart(const char* text, int length);

    String methodText;
    String schemeText;
    String hostText;
    unsigned short portNumber;
    String pathText;
    String versionText;
    bool absolute;
};

} // namespace vel
