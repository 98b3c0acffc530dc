// SPDX-License-Identifier: MIT
#include "soap/XmlNode.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace vel {

namespace {

bool isSpace(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether name equals wanted (wantedLength bytes) without regard to ASCII case, for a
// name already known to hold wantedLength bytes before its end or first NUL. Names are
// mostly written exactly as wanted: that is tried first.
bool sameName(const String& name, const char* wanted, int wantedLength) {
    // Names are short: eight bytes at a time, then byte by byte, without a call.
    const char* n = name.c_str();
    int i = 0;
    for (; i + 8 <= wantedLength; i += 8) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, n + i, 8);
        std::memcpy(&b, wanted + i, 8);
        if (a != b)
            break;
    }
    while (i < wantedLength && n[i] == wanted[i])
        ++i;
    if (i == wantedLength)
        return true;
    return lowerAscii(n[0]) == lowerAscii(wanted[0]) && equalsIgnoreCase(n, wanted);
}

// Space, '/', '>', tab, carriage return or line feed: one bit each below 64.
bool isNameEnd(char c) {
    constexpr std::uint64_t ends =
        1ULL << ' ' | 1ULL << '/' | 1ULL << '>' | 1ULL << '\t' | 1ULL << '\r' | 1ULL << '\n';
    const auto u = static_cast<unsigned char>(c);
    return u < 64 && (ends >> u & 1U) != 0;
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

// Replaces the five known references from s[from..] on, in place: the text only
// shrinks. One scan gives what replacing each kind in turn gives, because no
// replacement yields a '&' or completes another reference.
void unescapeInPlace(String& s, int from) {
    char* data = s.data();
    const int len = s.length();
    const char* amp =
        data ? static_cast<const char*>(std::memchr(data + from, '&', static_cast<std::size_t>(len - from)))
             : nullptr;
    if (!amp)
        return;
    int r = static_cast<int>(amp - data);
    int w = r;
    while (r < len) {
        char c = data[r];
        if (c == '&') {
            const char* rest = data + r + 1;
            const int left = len - r - 1;
            char with = 0;
            int skip = 0;
            if (left >= 3 && rest[2] == ';' && rest[1] == 't' && (rest[0] == 'l' || rest[0] == 'g')) {
                with = rest[0] == 'l' ? '<' : '>';
                skip = 4;
            } else if (left >= 4 && std::memcmp(rest, "amp;", 4) == 0) {
                with = '&';
                skip = 5;
            } else if (left >= 5 && std::memcmp(rest, "apos;", 5) == 0) {
                with = '\'';
                skip = 6;
            } else if (left >= 5 && std::memcmp(rest, "quot;", 5) == 0) {
                with = '"';
                skip = 6;
            }
            if (skip) {
                data[w++] = with;
                r += skip;
                continue;
            }
        }
        data[w++] = c;
        ++r;
    }
    s.setLength(w);
}

// Where the name of tag (from '<' through '>') ends: the first white space, '/' or '>'.
int nameEndOf(const char* tag, int tagLen) {
    int p = 1;
    while (p < tagLen && !isNameEnd(tag[p]))
        ++p;
    return p;
}

// The name of tag as the range [begin, end): up to p (nameEndOf), without bytes <= 32 at
// either end.
void tagName(const char* tag, int p, int& begin, int& end) {
    begin = 1;
    end = p;
    while (end > begin && isSpace(tag[end - 1]))
        --end;
    while (begin < end && isSpace(tag[begin]))
        ++begin;
}

// Reads the attributes of tag (from '<' through '>', its name ending at p) into e. The
// results are not used by the reader: a malformed attribute just ends the list.
void readAttributes(const char* tag, int tagLen, int p, XmlNode& e) {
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
        int nameBegin = rest;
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
        XmlNode& attr = e.addChild(nullptr, nullptr);
        attr.name.assign(tag + nameBegin, eqPos - nameBegin);
        attr.value.assign(tag + rest + 1, closePos - rest - 1);
        unescapeInPlace(attr.value, 0);
        rest = closePos + 1;
        while (rest < tagLen && isSpace(tag[rest]))
            ++rest;
    }
}

// Where the construct (comment, processing instruction or declaration) starting at lt
// ends, or null when it runs to the end. `tangled` tells that something other than a
// comment holds a '<' before its end: then removing the constructs one kind after
// the other, as stripMarkup does, may give another text than reading left to right.
const char* constructEnd(const char* lt, const char* end, bool& tangled) {
    if (lt[1] == '!' && lt + 3 < end && lt[2] == '-' && lt[3] == '-') {
        // "->" may share its '-' with the opening.
        for (const char* p = lt + 4; p < end; ++p) {
            p = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
            if (!p)
                return nullptr;
            if (p[-1] == '-')
                return p + 1;
        }
        return nullptr;
    }
    const char* gt =
        lt + 2 < end
            ? static_cast<const char*>(std::memchr(lt + 2, '>', static_cast<std::size_t>(end - lt - 2)))
            : nullptr;
    if (gt && std::memchr(lt + 1, '<', static_cast<std::size_t>(gt - lt - 1)))
        tangled = true;
    return gt ? gt + 1 : nullptr;
}

// The element reading over data[0..len). With `raw`, the constructs are still in the
// text and are passed over here; a tangle of them sets `tangled` and gives up, for
// the caller to read the stripped text instead. `regular` is left true only when every
// tag closed the element it should, by its exact name, one root and no more: then the
// text is balanced as tagsBalanced tells, learnt on the way at the cost of a compare per
// end tag. False says only that tagsBalanced must decide.
bool readElements(XmlNode& root, const char* data, int len, bool raw, bool& tangled, bool& regular) {
    // The open elements, innermost last. An element whose name was empty when its
    // start tag arrived may appear twice: the tag named it instead of adding a child.
    // Its first levels come from the block cache: no heap allocation for real documents.
    Array<XmlNode*> open(0, 31);
    open.append(&root);
    const char* const end = data + len;
    const char* pos = data;
    // Text of the current element read so far but not yet kept: it starts at `mark`
    // in the element's value and is only kept when a tag follows.
    int mark = -1;
    auto dropPending = [&open, &mark] {
        if (mark >= 0)
            open[open.count() - 1]->value.setLength(mark);
    };
    // The first '<' after some point at or before pos (end for none), when known: each
    // tag's search for the next '<' also finds where the following text ends.
    const char* nextLt = nullptr;
    while (pos < end) {
        XmlNode& n = *open[open.count() - 1];
        const char* lt =
            nextLt && nextLt >= pos
                ? nextLt
                : static_cast<const char*>(std::memchr(pos, '<', static_cast<std::size_t>(end - pos)));
        if (!lt || lt == end)
            break;
        if (raw && (lt[1] == '!' || lt[1] == '?')) {
            // Text on both sides of a construct is one text.
            if (lt > pos) {
                if (mark < 0)
                    mark = n.value.length();
                n.value.append(pos, static_cast<int>(lt - pos));
            }
            const char* after = constructEnd(lt, end, tangled);
            if (tangled) {
                dropPending();
                return false;
            }
            if (!after)
                break;
            pos = after;
            continue;
        }
        // The tag's end, and the next '<'. In the raw text a '<' before the tag's end
        // would make the constructs tangled.
        const char* gt =
            static_cast<const char*>(std::memchr(lt + 1, '>', static_cast<std::size_t>(end - lt - 1)));
        if (!gt)
            gt = end;
        nextLt = static_cast<const char*>(std::memchr(lt + 1, '<', static_cast<std::size_t>(end - lt - 1)));
        if (!nextLt)
            nextLt = end;
        if (raw && nextLt < gt)
            gt = nextLt;
        if (gt < end && *gt == '<') {
            tangled = true;
            dropPending();
            return false;
        }
        if (gt == end) {
            dropPending();
            return false;
        }
        // Outside pending text the value is already trimmed, so white space that trimming
        // would drop again is not appended at all: the indentation between tags costs
        // nothing. No reference holds white space, so unescaping cannot tell.
        const char* text = pos;
        const char* textEnd = lt;
        if (mark < 0) {
            while (textEnd > text && isSpace(textEnd[-1]))
                --textEnd;
            if (n.value.isEmpty())
                while (text < textEnd && isSpace(*text))
                    ++text;
        }
        if (textEnd > text || mark >= 0) {
            // Only pending text can bring white space to either end of the value.
            const bool pending = mark >= 0;
            if (!pending)
                mark = n.value.length();
            n.value.append(text, static_cast<int>(textEnd - text));
            unescapeInPlace(n.value, mark);
            if (pending)
                n.value.trim();
            mark = -1;
        }
        const char* tag = lt;
        const int tagLen = static_cast<int>(gt - lt) + 1;
        pos = gt + 1;
        if (tag[1] == '!' || tag[1] == '?')
            continue;
        if (tag[1] == '/') {
            if (regular) {
                // "</name>" with optional white space before the '>', as tagsBalanced reads it.
                int nameEnd = tagLen - 1;
                while (nameEnd > 2 && isSpace(tag[nameEnd - 1]))
                    --nameEnd;
                const String& name = n.name;
                regular = open.count() >= 2 && nameEnd - 2 == name.length() && name.length() > 0 &&
                          std::memcmp(tag + 2, name.data(), static_cast<std::size_t>(name.length())) == 0;
            }
            open.setCount(open.count() - 1);
            if (open.count() == 0) {
                regular = false;
                return true;
            }
            continue;
        }
        const int namePartEnd = nameEndOf(tag, tagLen);
        int nameBegin = 0;
        int nameEnd = 0;
        tagName(tag, namePartEnd, nameBegin, nameEnd);
        // A nameless tag, or a second element at the top.
        if (nameEnd <= nameBegin || (open.count() == 1 && !n.name.isEmpty()))
            regular = false;
        XmlNode* e = &n;
        if (n.name.isEmpty())
            n.name.assign(tag + nameBegin, nameEnd - nameBegin);
        else
            e = &n.addChild(nullptr, nullptr);
        if (e != &n)
            e->name.assign(tag + nameBegin, nameEnd - nameBegin);
        readAttributes(tag, tagLen, namePartEnd, *e);
        if (tagLen >= 3 && tag[tagLen - 2] == '/')
            continue;
        if (open.count() >= XmlNode::MaxDepth) {
            regular = false;
            return false;
        }
        open.append(e);
    }
    dropPending();
    // Everything closed: only the root itself, named, is left.
    regular = regular && open.count() == 1 && !root.name.isEmpty();
    return true;
}

} // namespace

XmlNode::XmlNode(const char* name, const char* value) : name(name), value(value) {}

XmlNode::XmlNode(const XmlNode& other) : name(other.name), value(other.value) {
    if (!other.hasChildren())
        return; // a leaf needs no work list
    // Explicit work list: a tree built by hand may be deeper than the call stack allows.
    try {
        std::vector<std::pair<const XmlNode*, XmlNode*>> work;
        work.emplace_back(&other, this);
        while (!work.empty()) {
            auto [from, to] = work.back();
            work.pop_back();
            for (int i = 0; i < from->m_children.count(); ++i) {
                const XmlNode* c = from->m_children[i];
                XmlNode& copy = to->addChild(nullptr, nullptr);
                copy.name = c->name;
                copy.value = c->value;
                if (c->hasChildren())
                    work.emplace_back(c, &copy);
            }
        }
    } catch (...) {
        clearChildren(); // no destructor runs for a constructor that throws
        throw;
    }
}

XmlNode& XmlNode::operator=(const XmlNode& other) {
    if (this == &other)
        return *this;
    // Copy first: other may be part of this node's own subtree.
    XmlNode copy(other);
    clearChildren();
    name = std::move(copy.name);
    value = std::move(copy.value);
    std::swap(m_children, copy.m_children);
    return *this;
}

XmlNode::~XmlNode() {
    clearChildren();
}

void XmlNode::appendChild(XmlNode* node) {
    // Doubling rather than a fixed step keeps wide elements linear to read.
    if (m_children.count() == m_children.capacity())
        m_children.reserve(m_children.capacity() < 5 ? 10 : m_children.capacity() * 2);
    m_children.append(node);
}

void XmlNode::clearChildren() {
    if (m_children.count() == 0)
        return;
    // Deeper levels go to a work list, so that no tree drives the recursion far; the
    // trees of real documents never need it.
    std::vector<XmlNode*> deep;
    releaseChildren(0, deep);
    while (!deep.empty()) {
        XmlNode* n = deep.back();
        deep.pop_back();
        n->releaseChildren(0, deep);
        delete n;
    }
}

void XmlNode::releaseChildren(int depth, std::vector<XmlNode*>& deep) {
    constexpr int recursionDepth = 64;
    for (XmlNode* c : m_children) {
        if (c->hasChildren()) {
            if (depth >= recursionDepth) {
                deep.push_back(c);
                continue;
            }
            c->releaseChildren(depth + 1, deep);
        }
        delete c;
    }
    m_children.clear();
}

void XmlNode::clear() {
    clearChildren();
    name.clear();
    value.clear();
}

const XmlNode& XmlNode::emptyNode() {
    static const XmlNode empty;
    return empty;
}

int XmlNode::indexOf(const char* wanted) const {
    if (!wanted)
        return -1;
    // Most names differ in length: compare that before the bytes. A name may hold a NUL,
    // where the comparison stops.
    const int wantedLength = static_cast<int>(std::strlen(wanted));
    for (int i = 0; i < m_children.count(); ++i) {
        const String& name = m_children[i]->name;
        const int length = name.length();
        if (length < wantedLength || (length > wantedLength && name[wantedLength] != '\0'))
            continue;
        if (sameName(name, wanted, wantedLength))
            return i;
    }
    return -1;
}

XmlNode::NameSet::NameSet(const char* const names[], int count) : m_names(names), m_count(count) {
    std::memset(m_byLength, -1, sizeof m_byLength);
    for (int k = 0; k < count && k < most; ++k) {
        m_sameLength[k] = -1;
        if (!names[k])
            continue;
        const std::size_t length = std::strlen(names[k]);
        if (length < static_cast<std::size_t>(longest)) {
            m_sameLength[k] = m_byLength[length];
            m_byLength[length] = static_cast<std::int16_t>(k);
            m_filed |= 1U << k;
        }
    }
}

void XmlNode::findEach(const NameSet& names, const XmlNode* found[]) const {
    // Each child is compared only with the names of its own length: one pass over the
    // children instead of one per name.
    const XmlNode* const none = &emptyNode();
    int missing = 0;
    for (int k = 0; k < names.m_count; ++k) {
        found[k] = none;
        if (k < NameSet::most && (names.m_filed >> k & 1U) != 0)
            ++missing;
        else if (names.m_names[k])
            found[k] = &find(names.m_names[k]); // rare enough for the plain search
    }
    for (int i = 0; i < m_children.count() && missing > 0; ++i) {
        const String& name = m_children[i]->name;
        // As in indexOf, a name ends at its first NUL.
        const std::size_t length = std::strlen(name.c_str());
        if (length >= static_cast<std::size_t>(NameSet::longest))
            continue;
        // Names of one length mostly differ in their first letter; bytes that differ in case
        // alone agree once bit 0x20 is set.
        const int first = *name.c_str() | 0x20;
        for (int k = names.m_byLength[length]; k >= 0; k = names.m_sameLength[k]) {
            if (found[k] == none && (names.m_names[k][0] | 0x20) == first &&
                sameName(name, names.m_names[k], static_cast<int>(length))) {
                found[k] = m_children[i];
                --missing;
            }
        }
    }
}

void XmlNode::readValue(String& to, const XmlNode& node, bool take) {
    if (take && &node != &emptyNode())
        to = std::move(const_cast<XmlNode&>(node).value); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    else
        to = node.value;
}

const XmlNode& XmlNode::find(const char* wanted) const {
    int i = indexOf(wanted);
    return i < 0 ? emptyNode() : *m_children[i];
}

XmlNode& XmlNode::get(const char* wanted) {
    int i = indexOf(wanted);
    return i < 0 ? addChild(wanted, nullptr) : *m_children[i];
}

XmlNode& XmlNode::addChild(const char* childName, const char* childValue) {
    XmlNode* node = new (std::nothrow) XmlNode(childName, childValue);
    if (!node)
        throw MemoryException();
    try {
        appendChild(node);
    } catch (...) {
        delete node;
        throw;
    }
    return *node;
}

bool XmlNode::parse(const char* text, bool* balanced) {
    if (balanced)
        *balanced = false;
    if (!text)
        return false;
    const std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(INT_MAX - 1))
        throw std::bad_alloc(); // as a String of the text would
    clear();
    // Read straight from the text; only when constructs are tangled does the stripped
    // copy decide.
    bool tangled = false;
    bool regular = true;
    bool ok = readElements(*this, text, static_cast<int>(length), true, tangled, regular);
    if (tangled) {
        clear();
        String s(text);
        stripMarkup(s);
        regular = false;
        ok = readElements(*this, s.c_str(), s.length(), false, tangled, regular);
    }
    // The second pass only where the first one saw something out of order.
    if (balanced)
        *balanced = (ok && regular) || tagsBalanced(text);
    return ok;
}

String XmlNode::toString() const {
    String out;
    struct Frame {
        const XmlNode* node;
        int next;
    };
    auto writeStart = [&out](const XmlNode& n, bool top) -> bool {
        out.append('<');
        out.append(n.name);
        bool nested = false;
        for (int i = 0; i < n.m_children.count(); ++i) {
            const XmlNode& c = *n.m_children[i];
            if (c.hasChildren()) {
                nested = true;
                continue;
            }
            out.append(' ');
            out.append(c.name);
            out.append("=\"");
            out.append(xmlEscape(c.value));
            out.append('"');
        }
        if (!top && !nested && n.value.isEmpty()) {
            out.append("/>");
            return false;
        }
        out.append('>');
        return true;
    };
    std::vector<Frame> stack;
    writeStart(*this, true);
    stack.push_back({this, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const XmlNode* n = f.node;
        while (f.next < n->m_children.count() && !n->m_children[f.next]->hasChildren())
            ++f.next;
        if (f.next < n->m_children.count()) {
            const XmlNode* c = n->m_children[f.next++];
            if (writeStart(*c, false))
                stack.push_back({c, 0});
            continue;
        }
        out.append(xmlEscape(n->value));
        out.append("</");
        out.append(n->name);
        out.append('>');
        stack.pop_back();
    }
    return out;
}

namespace {

// The five known entities, "&" first: escaping must replace it before it adds more.
constexpr const char* entities[][2] = {
    {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"'", "&apos;"}, {"\"", "&quot;"},
};

} // namespace

String xmlEscape(const char* text) {
    String s(text);
    for (const auto& entity : entities)
        s.replaceAll(entity[0], entity[1]);
    return s;
}

String xmlUnescape(const char* text) {
    String s(text);
    unescapeInPlace(s, 0);
    return s;
}

String expandCData(const char* text) {
    static constexpr char open[] = "<![CDATA[";
    static constexpr char close[] = "]]>";
    String out;
    if (!text)
        return out;
    const char* end = text + std::strlen(text);
    const char* p = text;
    while (p < end) {
        const char* start =
            static_cast<const char*>(::memmem(p, static_cast<std::size_t>(end - p), open, sizeof open - 1));
        if (!start) {
            out.append(p, static_cast<int>(end - p));
            break;
        }
        out.append(p, static_cast<int>(start - p));
        const char* content = start + sizeof open - 1;
        const char* stop = static_cast<const char*>(
            ::memmem(content, static_cast<std::size_t>(end - content), close, sizeof close - 1));
        const char* contentEnd = stop ? stop : end;
        out.append(xmlEscape(String(content, static_cast<int>(contentEnd - content))));
        p = stop ? stop + sizeof close - 1 : end;
    }
    return out;
}

bool tagsBalanced(const char* text) {
    if (!text)
        return false;
    String s(text);
    stripMarkup(s);
    const char* p = s.c_str();
    const char* const end = p + s.length();
    std::vector<std::pair<const char*, int>> open; // names, as written
    bool rootSeen = false;
    for (;;) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!lt)
            break;
        const char* gt = static_cast<const char*>(std::memchr(lt, '>', static_cast<std::size_t>(end - lt)));
        const char* nextLt =
            static_cast<const char*>(std::memchr(lt + 1, '<', static_cast<std::size_t>(end - lt - 1)));
        if (!gt || (nextLt && nextLt < gt))
            return false;
        const int tagLen = static_cast<int>(gt - lt) + 1;
        const bool closing = lt[1] == '/';
        int begin = 0;
        int nameEnd = 0;
        if (closing) {
            // "</name>" with optional white space before the '>'.
            begin = 2;
            nameEnd = tagLen - 1;
            while (nameEnd > begin && isSpace(lt[nameEnd - 1]))
                --nameEnd;
        } else {
            tagName(lt, nameEndOf(lt, tagLen), begin, nameEnd);
        }
        const int nameLength = nameEnd - begin;
        if (nameLength <= 0)
            return false;
        if (closing) {
            if (open.empty() || open.back().second != nameLength ||
                std::memcmp(open.back().first, lt + begin, static_cast<std::size_t>(nameLength)) != 0)
                return false;
            open.pop_back();
        } else {
            if (open.empty() && rootSeen)
                return false; // a second element at the top
            rootSeen = true;
            if (tagLen < 3 || lt[tagLen - 2] != '/')
                open.emplace_back(lt + begin, nameLength);
        }
        p = gt + 1;
    }
    return rootSeen && open.empty();
}

void stripMarkup(String& text) {
    stripConstruct(text, "<!--", "->");
    stripConstruct(text, "<?", ">");
    stripConstruct(text, "<!", ">");
}

} // namespace vel
