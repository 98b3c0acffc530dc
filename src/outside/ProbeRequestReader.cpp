// SPDX-License-Identifier: MIT
#include "outside/ProbeRequestReader.h"

#include "base/Exceptions.h"

#include <cstring>

namespace vel {

// Records the refusal and moves to bad; from then on feed() ignores further bytes and judge()
// returns this status unchanged. It returns the new state so callers can write "return fail(...)".
ProbeRequestReader::State ProbeRequestReader::fail(int status, const char* why) {
    state_ = State::bad;
    status_ = status;
    why_ = why;
    return state_;
}

ProbeRequestReader::State ProbeRequestReader::feed(const char* data, int length) {
    if (state_ != State::reading || length <= 0)
        return state_;
    // size_ counts every byte fed, head and body together. The cap is the two limits added (4096 +
    // 4096 = 8192), so an overlong request is refused before the parser has to hold it.
    size_ += length;
    if (size_ > maxHeadBytes + static_cast<int>(ProbeRequest::maxBodyBytes))
        return fail(413, "request too large");
    try {
        http_.feed(data, length);
    } catch (MemoryException&) {
        return fail(413, "request too large");
    } catch (Exception&) {
        return fail(400, "not an HTTP request");
    }
    HttpMessage::State s = http_.state();
    if (s == HttpMessage::StartLine || s == HttpMessage::Headers) {
        // While the head is still arriving, its bytes alone must stay within maxHeadBytes.
        if (size_ > maxHeadBytes)
            return fail(413, "request too large");
        return state_;
    }
    // The head is in: the body needs a length that fits.
    if (!http_.hasContentLength())
        return fail(411, "Content-Length required");
    if (http_.contentLength() > static_cast<int>(ProbeRequest::maxBodyBytes))
        return fail(413, "request too large");
    // The body is ready once the parser says Complete or it holds at least Content-Length bytes.
    if (s == HttpMessage::Complete || http_.body().count() >= http_.contentLength())
        state_ = State::complete;
    return state_;
}

int ProbeRequestReader::judge(const std::string& secret, int portLimit, bool fromTrustedProxy) {
    if (state_ == State::bad)
        return status_;
    if (state_ != State::complete) {
        fail(400, "incomplete request");
        return status_;
    }
    if (http_.method() != "POST" || http_.path() != "/probe") {
        fail(404, "only POST /probe is served");
        return status_;
    }
    // An empty secret means none is needed. Only an "Authorization: Bearer X" header supplies X;
    // any other scheme leaves given empty, which fails against a non-empty secret.
    if (!secret.empty()) {
        std::string given;
        int at = http_.findHeader("Authorization");
        if (at >= 0) {
            std::string value = http_.headers()[at].value.c_str();
            if (value.rfind("Bearer ", 0) == 0)
                given = value.substr(7);
        }
        if (!secretsEqual(given, secret)) {
            fail(401, "wrong or missing secret");
            return status_;
        }
    }
    if (fromTrustedProxy) {
        // The proxy appends the address it saw last; whatever stands before it came from the
        // client and proves nothing.
        int at = -1;
        // Walks every X-Forwarded-For header and keeps the index of the last one.
        for (int i = http_.findHeader("X-Forwarded-For"); i >= 0;
             i = http_.findHeader("X-Forwarded-For", i + 1))
            at = i;
        if (at < 0) {
            fail(400, "no X-Forwarded-For from the proxy");
            return status_;
        }
        std::string value = http_.headers()[at].value.c_str();
        std::size_t comma = value.rfind(',');
        std::string last = comma == std::string::npos ? value : value.substr(comma + 1);
        std::size_t b = last.find_first_not_of(" \t");
        std::size_t e = last.find_last_not_of(" \t");
        last = b == std::string::npos ? std::string() : last.substr(b, e - b + 1);
        forwarded_ = IpAddress::parse(last);
        if (!forwarded_) {
            fail(400, "X-Forwarded-For is not an address");
            return status_;
        }
    }
    const Array<char>& body = http_.body();
    std::string why;
    request_ = ProbeRequest::parse(
        std::string_view(body.count() ? &body[0] : "", static_cast<std::size_t>(body.count())), why,
        portLimit);
    if (!request_) {
        // A parse message beginning "too many" maps to 413; every other parse failure is 400.
        status_ = why.rfind("too many", 0) == 0 ? 413 : 400;
        why_ = why;
        state_ = State::bad;
        return status_;
    }
    status_ = 200;
    return status_;
}

bool secretsEqual(const std::string& a, const std::string& b) {
    // A length mismatch starts diff at 1. The loop still runs over the longer string, padding the
    // shorter with zeros, so the work depends only on the longer length: "abc" against "abcd" runs
    // four rounds and returns false.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

} // namespace vel
