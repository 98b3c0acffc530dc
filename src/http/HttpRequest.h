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
    // host[:port] as a URL writes it: an IPv6 host in brackets with its zone as "%25" (RFC
    // 6874), the port when it is not 80.
    String authority() const;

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
    // host[:port] of `length` bytes; an IPv6 host is in brackets ("[2001:db8::1]:5000"), which
    // host() drops, as it decodes a zone's "%25".
    void setHostPart(const char* text, int length);

    // The host as a URL or (without its zone, which only the sender can read) a Host field
    // holds it.
    void appendHost(String& out, bool zone) const;

    String methodText;
    String schemeText;
    String hostText;
    unsigned short portNumber;
    String pathText;
    String versionText;
    bool absolute;
};

} // namespace vel
