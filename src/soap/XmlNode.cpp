#include "soap/XmlNode.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace vel {

namespace {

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
        e.addChild(attrName.c_str(), xmlUnescape(raw).c_str());
        rest = closePos + 1;
        while (rest < tagLen && isSpace(tag[rest]))
            ++rest;
    }
}

} // namespace

XmlNode::XmlNode(const char* name, const char* value) : name(name), value(value) {}

XmlNode::XmlNode(const XmlNode& other) : name(other.name), value(other.value) {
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
    // Detach each node's children before deleting it, so that no destructor recurses.
    std::vector<XmlNode*> work(m_children.begin(), m_children.end());
    m_children.clear();
    while (!work.empty()) {
        XmlNode* n = work.back();
        work.pop_back();
        work.insert(work.end(), n->m_children.begin(), n->m_children.end());
        n->m_children.clear();
        delete n;
    }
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
    for (int i = 0; i < m_children.count(); ++i) {
        if (equalsIgnoreCase(m_children[i]->name.c_str(), wanted))
            return i;
    }
    return -1;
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

bool XmlNode::parse(const char* text) {
    if (!text)
        return false;
    String s(text);
    stripMarkup(s);
    int len = s.length();
    while (len > 0 && isSpace(s[len - 1]))
        --len;
    s.setLength(len);
    clear();

    // The open elements, innermost last. An element whose name was empty when its
    // start tag arrived may appear twice: the tag named it instead of adding a child.
    std::vector<XmlNode*> open;
    open.push_back(this);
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
            n.value.append(xmlUnescape(String(data + pos, ltPos - pos)));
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
        if (static_cast<int>(open.size()) >= MaxDepth)
            return false;
        open.push_back(e);
    }
    return true;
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
    if (s.indexOf('&') < 0)
        return s;
    // "&amp;" last, so that the "&" it gives back never starts another reference.
    for (const auto& entity : entities)
        if (entity[0][0] != '&')
            s.replaceAll(entity[1], entity[0]);
    s.replaceAll(entities[0][1], entities[0][0]);
    return s;
}

void stripMarkup(String& text) {
    stripConstruct(text, "<!--", "->");
    stripConstruct(text, "<?", ">");
    stripConstruct(text, "<!", ">");
}

} // namespace vel
