// SPDX-License-Identifier: MIT
#include "soap/LegacyXmlReader.h"

#include <cstring>
#include <utility>
#include <vector>

namespace vel::legacy {

namespace {

String unescape(const char* text);
String unescape(const String& text) {
    return unescape(text.c_str());
}

bool isSpace(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

bool isNameEnd(char c) {
    return c == ' ' || c == '/' || c == '>' || c == '\t' || c == '\r' || c == '\n';
}

// Searches pattern in the text that removal has left: the kept bytes `out` followed by
// in[r..inLen). Only the last few bytes of `out` can start a match (from >= out.length()
// minus a pattern length), so the join is checked in a small window and the rest with
// one scan of the input. Returns a position in that combined text, or -1.
long long findJoined(const String& out, const char* in, long long inLen, long long r, long long from,
                     const char* pattern) {
    const long long plen = static_cast<long long>(std::strlen(pattern));
    const long long outLen = out.length();
    if (from < outLen) {
        char window[16];
        long long w = 0;
        for (long long i = from; i < outLen && w < 8; ++i)
            window[w++] = out[static_cast<int>(i)];
        const long long headOfOut = w;
        for (long long i = r; i < inLen && w < static_cast<long long>(sizeof window) && i < r + plen - 1; ++i)
            window[w++] = in[i];
        for (long long i = 0; i < headOfOut && i + plen <= w; ++i) {
            if (std::memcmp(window + i, pattern, static_cast<std::size_t>(plen)) == 0)
                return from + i;
        }
        from = outLen;
    }
    long long start = r + (from - outLen);
    if (start >= inLen)
        return -1;
    const void* p = ::memmem(in + start, static_cast<std::size_t>(inLen - start), pattern,
                             static_cast<std::size_t>(plen));
    return p ? outLen + (static_cast<const char*>(p) - in - r) : -1;
}

// One stripping loop: removes every construct from marker through the first
// terminator at or after it, exactly as repeatedly removing the first one from the
// start of the text would, but in linear time.
void stripConstruct(String& text, const char* marker, const char* terminator) {
    const char* in = text.data();
    const long long inLen = text.length();
    if (!in || !::memmem(in, static_cast<std::size_t>(inLen), marker, std::strlen(marker)))
        return;
    const long long mlen = static_cast<long long>(std::strlen(marker));
    const long long tlen = static_cast<long long>(std::strlen(terminator));
    String out;
    out.reserve(text.length());
    long long r = 0;
    for (;;) {
        long long from = out.length() - (mlen - 1);
        long long i = findJoined(out, in, inLen, r, from < 0 ? 0 : from, marker);
        if (i < 0) {
            out.append(in + r, static_cast<int>(inLen - r));
            break;
        }
        const long long outLen = out.length();
        long long end = findJoined(out, in, inLen, r, i, terminator);
        // Everything from i is dropped when the construct never ends.
        long long resume = end < 0 ? inLen : r + (end + tlen - outLen);
        if (i < outLen)
            out.setLength(static_cast<int>(i));
        else
            out.append(in + r, static_cast<int>(i - outLen));
        r = resume;
        if (r >= inLen)
            break;
    }
    text = std::move(out);
}

// Reads the attributes of tag (from '<' through '>') into e. The results are not used
// by the reader: a malformed attribute just ends the list.
void readAttributes(const char* tag, int tagLen, XmlNode& e) {
    int p = 0;
    while (p < tagLen && !isNameEnd(tag[p]))
        ++p;
    if (p >= tagLen)
        return;
    int rest = p + 1;
    while (rest < tagLen && isSpace(tag[rest]))
        ++rest;
    for (;;) {
        const void* eq = std::memchr(tag + rest, '=', static_cast<std::size_t>(tagLen - rest));
        if (!eq)
            return;
        int eqPos = static_cast<int>(static_cast<const char*>(eq) - tag);
        String attrName(tag + rest, eqPos - rest);
        rest = eqPos + 1;
        if (rest >= tagLen)
            return;
        char q = tag[rest];
        if (q != '\'' && q != '"')
            return;
        const void* close = std::memchr(tag + rest + 1, q, static_cast<std::size_t>(tagLen - rest - 1));
        if (!close)
            return;
        int closePos = static_cast<int>(static_cast<const char*>(close) - tag);
        String raw(tag + rest + 1, closePos - rest - 1);
        e.addChild(attrName.c_str(), unescape(raw).c_str());
        rest = closePos + 1;
        while (rest < tagLen && isSpace(tag[rest]))
            ++rest;
    }
}

// The five known entities, "&" first: escaping must replace it before it adds more.
constexpr const char* entities[][2] = {
    {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"'", "&apos;"}, {"\"", "&quot;"},
};

String unescape(const char* text) {
    String s(text);
    if (s.indexOf('&') < 0)
        return s;
    // "&amp;" last, so that the "&" it gives back never starts another reference.
    for (const auto& entity : entities)
        if (entity[0][0] != '&')
            s.replaceAll(entity[1], entity[0]);
    s.replaceAll(entities[0][1], entities[0][0]);
    return s;
}

void strip(String& text) {
    stripConstruct(text, "<!--", "->");
    stripConstruct(text, "<?", ">");
    stripConstruct(text, "<!", ">");
}

} // namespace

bool parse(XmlNode& root, const char* text) {
    if (!text)
        return false;
    String s(text);
    strip(s);
    int len = s.length();
    while (len > 0 && isSpace(s[len - 1]))
        --len;
    s.setLength(len);
    root.clear();

    // The open elements, innermost last. An element whose name was empty when its
    // start tag arrived may appear twice: the tag named it instead of adding a child.
    std::vector<XmlNode*> open;
    open.push_back(&root);
    const char* data = s.c_str();
    int pos = 0;
    while (pos < len) {
        XmlNode& n = *open.back();
        const char* lt =
            static_cast<const char*>(std::memchr(data + pos, '<', static_cast<std::size_t>(len - pos)));
        if (!lt)
            return true;
        int ltPos = static_cast<int>(lt - data);
        const char* gt =
            static_cast<const char*>(std::memchr(lt + 1, '>', static_cast<std::size_t>(len - ltPos - 1)));
        if (!gt)
            return false;
        int gtPos = static_cast<int>(gt - data);
        if (ltPos > pos) {
            n.value.append(unescape(String(data + pos, ltPos - pos)));
            n.value.trim();
        }
        const char* tag = lt;
        const int tagLen = gtPos - ltPos + 1;
        pos = gtPos + 1;
        if (tag[1] == '!' || tag[1] == '?')
            continue;
        if (tag[1] == '/') {
            open.pop_back();
            if (open.empty())
                return true;
            continue;
        }
        int p = 1;
        while (p < tagLen && !isNameEnd(tag[p]))
            ++p;
        String elementName(tag + 1, p - 1);
        elementName.trim();
        XmlNode* e = &n;
        if (n.name.isEmpty())
            n.name = elementName;
        else
            e = &n.addChild(elementName.c_str(), nullptr);
        readAttributes(tag, tagLen, *e);
        if (tagLen >= 3 && tag[tagLen - 2] == '/')
            continue;
        if (static_cast<int>(open.size()) >= XmlNode::MaxDepth)
            return false;
        open.push_back(e);
    }
    return true;
}

} // namespace vel::legacy
