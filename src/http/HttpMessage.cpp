// SPDX-License-Identifier: MIT
#include "http/HttpMessage.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/InputStream.h"
#include "net/Socket.h"

namespace vel {

namespace {

// Reads the head's lines through the owner's stream (its timeout and line size
// limit), noting whether a line was ended by the end of the stream rather than
// by a line feed: readLine alone cannot tell that from an empty line.
class HeadLineReader : public InputStream {
public:
    explicit HeadLineReader(InputStream& in) : source(in) {
        setTimeout(in.timeout());
        setLineSizeLimit(in.getLineSizeLimit());
    }
    using InputStream::read;
    using InputStream::readByte;
    int read(char* buf, int size, int timeoutMs) override { return source.read(buf, size, timeoutMs); }
    int readByte(int timeoutMs) override {
        // A peer that sends an endless head must not fill memory before the deadline.
        if (++consumed > HttpMessage::maxHeadBytes)
            throw IOException();
        int c = source.readByte(timeoutMs);
        if (c < 0)
            ended = true;
        return c;
    }
    std::int64_t available() override { return source.available(); }
    bool lineAtHand() {
        int count = 0;
        const char* at = peek(count);
        return count > 0 && std::memchr(at, '\n', static_cast<std::size_t>(count));
    }
    int buffered() const override { return source.buffered(); }
    // Never more than the head may still take, so that the byte beyond the limit
    // goes through readByte and fails there.
    const char* peek(int& count) override {
        const char* at = source.peek(count);
        count = std::min(count, HttpMessage::maxHeadBytes - consumed);
        return at;
    }
    void consume(int count) override {
        consumed += count;
        source.consume(count);
    }

    bool ended = false;

private:
    InputStream& source;
    int consumed = 0;
};

} // namespace

void growForAppend(Array<char>& buf, int more) {
    long long need = static_cast<long long>(buf.count()) + more;
    if (need <= buf.capacity())
        return;
    // Computed in 64 bits, so that a large buffer cannot overflow the size.
    long long want = 2 * need;
    if (want > INT_MAX)
        want = need;
    if (want > INT_MAX)
        throw MemoryException();
    buf.reserve(static_cast<int>(want));
}

HttpMessage::HttpMessage()
    : parsePos(0), scanPos(0), parseState(StartLine), contentLen(-1), contentLenPresent(-1),
      readTimeoutMs(-1) {
    bodyBytes.setGrowBy(1000);
    bodyBytes.reserve(500);
    receiveBuffer.setGrowBy(1000);
}

HttpMessage::~HttpMessage() = default;

int HttpMessage::findHeader(const char* name, int start) const {
    if (!name || !*name)
        return -1;
    return headerList.indexOf(name, start < 0 ? 0 : start);
}

NameValuePair& HttpMessage::header(const char* name) {
    return headerList.get(name);
}

void HttpMessage::addHeader(const char* name, const char* value) {
    if (!name || !*name)
        return;
    headerList.add(name, value ? value : "");
}

bool HttpMessage::removeHeader(const char* name) {
    if (!name || !*name)
        return false;
    return headerList.remove(name);
}

void HttpMessage::lookUpContentLength() {
    int i = findHeader("Content-Length");
    int v = i < 0 ? -1 : toInt(headerList[i].value.c_str());
    if (v < 0) {
        contentLenPresent = 0;
        contentLen = 0;
    } else {
        contentLenPresent = 1;
        contentLen = v;
    }
}

int HttpMessage::contentLength() {
    if (contentLenPresent < 0)
        lookUpContentLength();
    return contentLen;
}

bool HttpMessage::hasContentLength() {
    if (contentLenPresent < 0)
        lookUpContentLength();
    return contentLenPresent == 1;
}

void HttpMessage::headComplete() {}

void HttpMessage::clear() {
    firstLine.clear();
    headerList.clear();
    bodyBytes.clear();
    receiveBuffer.clear();
    parsePos = 0;
    scanPos = 0;
    parseState = StartLine;
    contentLen = -1;
    contentLenPresent = -1;
}

bool HttpMessage::extractLine(String& line) {
    int n = receiveBuffer.count();
    int p = parsePos;
    if (p >= n - 1)
        return false;
    const char* b = receiveBuffer.data();
    // Bytes already scanned without finding a terminator need no second look.
    int from = scanPos > p ? scanPos : p;
    for (int i = from; i <= n - 2; ++i) {
        char c = b[i];
        if (c != '\r' && c != '\n')
            continue;
        char d = b[i + 1];
        int termLen = ((c == '\r' && d == '\n') || (c == '\n' && d == '\r')) ? 2 : 1;
        int start = p;
        int end = i;
        while (start < end && isHeadSpace(b[start]))
            ++start;
        while (end > start && isHeadSpace(b[end - 1]))
            --end;
        line.assign(b + start, end - start);
        parsePos = i + termLen;
        scanPos = parsePos;
        return true;
    }
    scanPos = n - 1;
    return false;
}

void HttpMessage::feed(const char* data, int len) {
    if (!data || len <= 0)
        return;
    if (parseState == Body) {
        int before = bodyBytes.count();
        takeBody(data, len);
        if (parseState != Complete)
            return;
        // Whatever follows a complete body is kept like bytes fed after it, so
        // the outcome does not depend on how the input was split.
        int taken = bodyBytes.count() - before;
        receiveBuffer.clear();
        parsePos = 0;
        scanPos = 0;
        data += taken;
        len -= taken;
        if (len <= 0)
            return;
    }
    // Reserved on first use: a message that is only written never needs it.
    if (receiveBuffer.capacity() == 0)
        receiveBuffer.reserve(500);
    growForAppend(receiveBuffer, len);
    receiveBuffer.appendBytes(data, len);

    String line;
    while (extractLine(line)) {
        if (!takeLine(line))
            return;
    }
}

bool HttpMessage::takeLine(String& line) {
    switch (parseState) {
    case StartLine:
        firstLine = line;
        parseState = Headers;
        parseStartLine();
        return true;
    case Headers: {
        if (line.isEmpty()) {
            headComplete();
            parseState = Body;
            int rest = receiveBuffer.count() - parsePos;
            if (hasContentLength() && rest > contentLength())
                rest = contentLength();
            takeBody(rest > 0 ? receiveBuffer.data() + parsePos : "", rest);
            parsePos += rest;
            return parseState == Complete;
        }
        int colon = line.indexOf(':');
        if (colon <= 0)
            throw HttpException();
        // Name and value trimmed where they stand in the line, without copies.
        char* text = line.data();
        int nameEnd = colon;
        while (nameEnd > 0 && isHeadSpace(text[nameEnd - 1]))
            --nameEnd;
        int nameStart = 0;
        while (nameStart < nameEnd && isHeadSpace(text[nameStart]))
            ++nameStart;
        if (nameStart == nameEnd)
            throw HttpException();
        int valueEnd = line.length();
        while (valueEnd > colon + 1 && isHeadSpace(text[valueEnd - 1]))
            --valueEnd;
        int valueStart = colon + 1;
        while (valueStart < valueEnd && isHeadSpace(text[valueStart]))
            ++valueStart;
        text[nameEnd] = '\0';
        text[valueEnd] = '\0';
        const char* name = text + nameStart;
        const char* value = text + valueStart;
        bool isLength = equalsIgnoreCase(name, "content-length");
        if (isLength && findHeader("Content-Length") < 0 && toInt(value) < 0)
            throw HttpException(); // never usable as a size
        addHeader(name, value);
        if (isLength)
            lookUpContentLength();
        return true;
    }
    case Body:
        return false;
    case Complete:
        break;
    }
    throw HttpException();
}

void HttpMessage::appendBody(const char* data, int len) {
    takeBody(data, len);
}

void HttpMessage::takeBody(const char* data, int len) {
    if (!data || len < 0)
        return;
    if (hasContentLength()) {
        long long room = static_cast<long long>(contentLength()) - bodyBytes.count();
        if (len > room)
            len = room < 0 ? 0 : static_cast<int>(room);
    }
    if (len > 0) {
        growForAppend(bodyBytes, len);
        bodyBytes.appendBytes(data, len);
    }
    if (hasContentLength() && bodyBytes.count() >= contentLength()) {
        bodyBytes.setCount(contentLength());
        parseState = Complete;
    }
}

void HttpMessage::readHead(InputStream& in) {
    long long deadline = currentTimeMillis() + readTimeoutMs;
    HeadLineReader reader(in);
    String line; // one buffer for every line
    while (parseState == StartLine || parseState == Headers) {
        // A line already at hand needs no wait, and so no look at the clock.
        if (readTimeoutMs >= 0 && !reader.lineAtHand() && currentTimeMillis() > deadline)
            throw TimeoutException();
        try {
            reader.readLine(line);
        } catch (TimeoutException&) {
            // A line wait that ends exactly at the deadline must not start another one.
            if (readTimeoutMs >= 0 && currentTimeMillis() >= deadline)
                throw TimeoutException();
            continue;
        }
        line.trim();
        bool cutOff = reader.ended;
        // What the cut-off line holds is kept, like everything parsed before it.
        if (!cutOff || !line.isEmpty()) {
            // A whole line with nothing fed before it goes straight to the parser; one
            // that holds a line end of the parser's own ("\r" alone; the reader ends lines
            // at "\n") is fed as bytes.
            if (parsePos == receiveBuffer.count() && !std::memchr(line.c_str(), '\r', line.length())) {
                takeLine(line);
            } else {
                feed(line.data(), line.length());
                feed("\r\n", 2);
            }
        }
        // A stream that ends inside the head, even right where the empty line
        // would stand, must not make a broken-off head pass for a whole one.
        if (cutOff)
            throw IOException();
    }
}

String HttpMessage::serializeHead() {
    buildStartLine();
    String out;
    out.append(firstLine);
    out.append("\r\n", 2);
    for (int i = 0; i < headerList.count(); ++i) {
        out.append(headerList[i].name);
        out.append(": ", 2);
        out.append(headerList[i].value);
        out.append("\r\n", 2);
    }
    out.append("\r\n", 2);
    return out;
}

void HttpMessage::serialize(Array<char>& out) {
    // Measured first, then written once into the reserved buffer: no head text between.
    buildStartLine();
    long long total = static_cast<long long>(firstLine.length()) + 4 + bodyBytes.count();
    for (int i = 0; i < headerList.count(); ++i)
        total += static_cast<long long>(headerList[i].name.length()) + headerList[i].value.length() + 4;
    if (total > INT_MAX)
        throw MemoryException();
    out.clear();
    if (total > out.capacity())
        out.reserve(static_cast<int>(total));
    out.appendBytes(firstLine.data(), firstLine.length());
    out.appendBytes("\r\n", 2);
    for (int i = 0; i < headerList.count(); ++i) {
        out.appendBytes(headerList[i].name.data(), headerList[i].name.length());
        out.appendBytes(": ", 2);
        out.appendBytes(headerList[i].value.data(), headerList[i].value.length());
        out.appendBytes("\r\n", 2);
    }
    out.appendBytes("\r\n", 2);
    out.appendBytes(bodyBytes.data(), bodyBytes.count());
}

} // namespace vel
