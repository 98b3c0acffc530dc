// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/Exceptions.h"
#include "base/NameValueList.h"
#include "base/String.h"

namespace vel {

class InputStream;

// One HTTP/1.x message: start line, ordered header list and body. Parses
// incrementally from raw bytes (feed) or line by line from a stream (readHead).
class HttpMessage {
public:
    enum State : unsigned char { StartLine = 0, Headers = 1, Body = 2, Complete = 3 };

    HttpMessage();
    virtual ~HttpMessage();
    HttpMessage(const HttpMessage&) = delete;
    HttpMessage& operator=(const HttpMessage&) = delete;

    virtual void addHeader(const char* name, const char* value);
    virtual void headComplete();
    virtual void parseStartLine() = 0;
    virtual void buildStartLine() = 0;

    // Header list; names compare ASCII case-insensitively.
    int findHeader(const char* name, int start = 0) const;
    NameValuePair& header(const char* name);
    bool removeHeader(const char* name);
    NameValueList& headers() { return headerList; }
    const NameValueList& headers() const { return headerList; }

    // A Content-Length that reads as negative counts as absent here; feed()
    // rejects such a field outright.
    int contentLength();
    bool hasContentLength();

    virtual void clear();
    void feed(const char* data, int len);
    // Reads the head line by line; IOException when the stream ends inside the
    // head or the head grows beyond maxHeadBytes.
    void readHead(InputStream& in);
    static constexpr int maxHeadBytes = 64 * 1024;
    void appendBody(const char* data, int len);
    String serializeHead();
    void serialize(Array<char>& out);

    Array<char>& body() { return bodyBytes; }
    const Array<char>& body() const { return bodyBytes; }
    const String& startLine() const { return firstLine; }
    void setStartLine(const char* text) { firstLine = text; }
    State state() const { return parseState; }
    // For readers that take the body past the parser (the HTTP client).
    void setState(State s) { parseState = s; }
    int parsePosition() const { return parsePos; }
    int readTimeout() const { return readTimeoutMs; }
    void setReadTimeout(int ms) { readTimeoutMs = ms; }

protected:
    NameValueList headerList;
    Array<char> bodyBytes;
    Array<char> receiveBuffer;
    String firstLine;
    int parsePos;
    int scanPos; // first byte not yet examined for a line end
    State parseState;
    int contentLen;
    int contentLenPresent;
    int readTimeoutMs;

private:
    bool extractLine(String& line);
    // Parses one line of the head (without its end); false when the caller stops feeding.
    bool takeLine(String& line);
    // Body bytes never go beyond a declared length; the parse position is the
    // caller's business, since body bytes fed later never enter the buffer.
    void takeBody(const char* data, int len);
    void lookUpContentLength();
};

// The bytes that trimming takes off a head's texts, as String::trim does: space and below.
inline bool isHeadSpace(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// Makes room for `more` further bytes, doubling the sum of size and `more` when
// the array is short; MemoryException beyond the largest size.
void growForAppend(Array<char>& buf, int more);

} // namespace vel
