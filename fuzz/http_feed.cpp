// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to HttpMessage::feed, whole and in pieces, and checks
// that the split does not change the outcome: the same message, or the same
// exception at the same point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/StdString.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

using namespace vel;

namespace {

struct Outcome {
    bool failed = false;
    std::string summary;
};

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

std::string describe(HttpMessage& m, bool isRequest) {
    std::string d = "state=" + std::to_string(m.state()) + "\nstart=" + str(m.startLine()) + "\n";
    for (int i = 0; i < m.headers().count(); ++i)
        d += str(m.headers()[i].name) + ": " + str(m.headers()[i].value) + "\n";
    d += "body=" + std::string(m.body().data() ? m.body().data() : "", m.body().count()) + "\n";
    if (isRequest) {
        auto& r = static_cast<HttpRequest&>(m);
        d += str(r.method()) + "|" + str(r.scheme()) + "|" + str(r.host()) + "|" + std::to_string(r.port()) +
             "|" + str(r.path()) + "|" + str(r.version()) + "|" + std::to_string(r.absoluteForm());
    } else {
        auto& r = static_cast<HttpResponse&>(m);
        d += std::to_string(r.status()) + "|" + str(r.reason()) + "|" + str(r.version());
    }
    // Properties that hold whatever the split.
    if (m.hasContentLength()) {
        check(m.contentLength() >= 0, "negative length in use");
        check(m.body().count() <= m.contentLength(), "body beyond its length");
        if (m.state() == HttpMessage::Complete)
            check(m.body().count() == m.contentLength(), "complete body of wrong size");
    }
    return d;
}

Outcome run(bool isRequest, const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    HttpRequest request;
    HttpResponse response;
    HttpMessage& m = isRequest ? static_cast<HttpMessage&>(request) : response;
    Outcome o;
    size_t at = 0;
    try {
        for (size_t cut : cuts) {
            m.feed(reinterpret_cast<const char*>(data) + at, static_cast<int>(cut - at));
            at = cut;
        }
        m.feed(reinterpret_cast<const char*>(data) + at, static_cast<int>(size - at));
    } catch (HttpException&) {
        o.failed = true;
    }
    o.summary = describe(m, isRequest);
    if (!o.failed) {
        // Writing out what was parsed must not fail either.
        Array<char> out;
        m.serialize(out);
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16)
        return 0;
    bool isRequest = data[0] & 1;
    unsigned seed = data[1];
    data += 2;
    size -= 2;

    Outcome whole = run(isRequest, data, size, {});

    // Cut points derived from the seed: every byte alone for small seeds, else
    // a pseudo-random walk.
    std::vector<size_t> cuts;
    if (seed < 16) {
        for (size_t i = 1; i < size; ++i)
            cuts.push_back(i);
    } else {
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < size;) {
            x = x * 1103515245u + 12345u;
            i += 1 + (x >> 16) % 7;
            if (i < size)
                cuts.push_back(i);
        }
    }
    Outcome pieces = run(isRequest, data, size, cuts);
    check(whole.failed == pieces.failed, "exception depends on the split");
    check(whole.summary == pieces.summary, "message depends on the split");
    return 0;
}
