// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/BlockCache.h"
#include "base/String.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vel {

// A node of a small XML tree. Attributes and child elements are both children:
// first the attributes in the order written, then the elements in document order.
// The reader is forgiving: it never raises (except MemoryException) and leaves out
// what it cannot read.
class XmlNode {
public:
    // Deeper elements are not read; the tree keeps what came before them.
    static constexpr int MaxDepth = 1000;

    // Trees are built and dropped by the hundred: nodes come from the thread's block cache.
    static void* operator new(std::size_t size) { return blocks::allocate(size); }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
        return blocks::tryAllocate(size);
    }
    static void operator delete(void* node, std::size_t size) noexcept { blocks::release(node, size); }
    static void operator delete(void* node, const std::nothrow_t&) noexcept {
        blocks::release(node, sizeof(XmlNode));
    }

    XmlNode() = default;
    XmlNode(const char* name, const char* value);
    XmlNode(const XmlNode& other);
    XmlNode& operator=(const XmlNode& other);
    ~XmlNode();

    // Replaces this node's content by the tree read from text; this node becomes the
    // root element. False for a null text, a tag cut off or nesting beyond MaxDepth.
    // `balanced` (when given) receives tagsBalanced(text), read on the way for a text whose
    // tags are in order and with a pass of its own only for one whose are not.
    bool parse(const char* text, bool* balanced = nullptr);

    // Child lookup ignores ASCII case; prefixes count ("Body" does not find "s:Body").
    int indexOf(const char* name) const;
    // The child, or a shared empty node that must only be read.
    const XmlNode& find(const char* name) const;
    // Names that findEach looks up together, filed by length once when the set is made.
    // The texts must outlive the set (readers keep both static).
    class NameSet {
    public:
        NameSet(const char* const names[], int count);

    private:
        friend class XmlNode;
        static constexpr int most = 32;    // filed; any further name is looked up alone
        static constexpr int longest = 64; // names this long or longer too
        const char* const* m_names;
        int m_count;
        std::uint32_t m_filed = 0; // bit k: names[k] is in the lists below
        std::int16_t m_byLength[longest];
        std::int16_t m_sameLength[most];
    };

    // find() for several names in one pass over the children: found[i] becomes what
    // find(names[i]) gives. For readers that take a dozen fields of one element.
    void findEach(const NameSet& names, const XmlNode* found[]) const;
    // Sets `to` to the node's value. With `take` the node belongs to a tree that its owner
    // drops afterwards, and the value is moved out instead of copied; the shared empty node
    // is only ever read.
    static void readValue(String& to, const XmlNode& node, bool take);
    // The child, created empty when absent.
    XmlNode& get(const char* name);
    XmlNode& addChild(const char* name, const char* value);

    int childCount() const { return m_children.count(); }
    XmlNode& child(int i) { return *m_children[i]; }
    const XmlNode& child(int i) const { return *m_children[i]; }
    bool hasChildren() const { return m_children.count() > 0; }

    // Compact form: leaf children become attributes, no white space is written.
    String toString() const;

    void clear();
    void clearChildren();

    static const XmlNode& emptyNode();

    String name;
    String value;

private:
    void appendChild(XmlNode* node);
    // Deletes the children with their subtrees, recursing a few levels below `depth`;
    // nodes further down are handed to `deep` with their subtrees still attached.
    void releaseChildren(int depth, std::vector<XmlNode*>& deep);

    Array<XmlNode*> m_children; // owned
};

String xmlEscape(const char* text);
inline String xmlEscape(const String& text) {
    return xmlEscape(text.c_str());
}
String xmlUnescape(const char* text);
inline String xmlUnescape(const String& text) {
    return xmlUnescape(text.c_str());
}
// Removes comments, processing instructions and declarations in place; one without
// its terminator is removed up to the end of the text.
void stripMarkup(String& text);
// The text with every CDATA section replaced by its content, escaped: the reader, which
// drops CDATA sections, then keeps that content as the element's value. A section without
// its terminator runs to the end of the text.
String expandCData(const char* text);
// Whether the text is one element whose every element is closed by an end tag of its own
// name (comments, processing instructions and declarations aside). The reader itself
// never asks: this tells a caller that a partial tree may hold misplaced elements.
bool tagsBalanced(const char* text);

} // namespace vel
