// SPDX-License-Identifier: MIT
#include "soap/XmlNode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using vel::String;
using vel::XmlNode;

namespace {

// name=value, then the children in braces: a compact picture of a tree.
std::string dump(const XmlNode& n) {
    // Attributes and child elements share one child list, so both print as name=value inside the
    // braces: <root a="1"><b>x</b><c/></root> is expected as root={a=1 b=x c=}.
    std::string out = std::string(n.name.c_str()) + "=" + n.value.c_str();
    if (n.hasChildren()) {
        out += "{";
        for (int i = 0; i < n.childCount(); ++i)
            out += (i ? " " : "") + dump(n.child(i));
        out += "}";
    }
    return out;
}

TEST(XmlNode, Reading) {
    // Each case gives the input, the expected dump and what parse returns. Together they fix the
    // reader's rules. Comments, processing instructions and CDATA are dropped. Only the five named
    // references are decoded, and each only once. Text around a child is trimmed and joined with a
    // space. A second top-level element becomes a child of the first. Attribute reading stops at
    // the first malformed attribute, such as one with spaces round = or an unquoted value. Only
    // the two inputs that end inside a tag give false.
    struct Case {
        const char* text;
        const char* tree;
        bool result;
    } cases[] = {
        {"<root a=\"1\"><b>x</b><c/></root>", "root={a=1 b=x c=}", true},
        {"<r><a>1</a><!-- note --><b>2</b></r>", "r={a=1 b=2}", true},
        {"<r><!--x--><a>1</a></r>", "r={a=1}", true},
        {"<?xml version=\"1.0\"?>\n<r>1</r>\n", "r=1", true},
        {"<r>&lt;&gt;&amp;amp;&apos;&quot;&#65;&nbsp;</r>", "r=<>&amp;'\"&#65;&nbsp;", true},
        {"<r>\n\t x <c/> y \n</r>", "r=x y{c=}", true},
        {"<r><a>1</b><c>2</c></r>", "r={a=1 c=2}", true},
        {"<r x=\"1\" y = \"2\" z=\"3\"/>", "r={x=1}", true},
        {"<r a=1 b=\"2\"></r>", "r=", true},
        {"<r a='1' b=\"it's\" c=\"&quot;q&amp;lt;\"/>", "r={a=1 b=it's c=\"q&lt;}", true},
        {"<r a=\"1\n2\"\tb='3'>t</r>", "r=t{a=1\n2 b=3}", true},
        {"<a>1</a><b>2</b>", "a=1{b=2}", true},
        {"hi<a>x</a>", "a=hix", true},
        {"<a><b>x</b>tail", "a={b=x}", true},
        {"<a><b", "a=", false},
        {"<a x=\"1\"", "=", false},
        {"<s:Envelope xmlns:s=\"u\"><s:Body/></s:Envelope>", "s:Envelope={xmlns:s=u s:Body=}", true},
        {"<a><![CDATA[x<y]]></a>", "a=", true},
        {"<a>1<!-- never closed <b/></a>", "a=", true},
        {"<a><b/><?pi never closed", "a={b=}", true},
        {"<a><!DOCTYPE x <b/>", "a=", true},
        {"<a>< >x</a>", "a={=x}", true},
        {"<>x</>", "=x", true},
        {"<name  >v</name>", "name=v", true},
        {"< name>v</name>", "=v", true}, // the name ends at the first white space
        {"", "=", true},
        {"no markup at all", "=", true},
        {"<a></a>text after", "a=", true},
    };
    // Every case starts from a node that already holds a child named stale. No expected dump shows
    // it, so parse empties the node first, even when it returns false: the unfinished <a x="1"
    // leaves just "=".
    for (const auto& c : cases) {
        XmlNode n;
        n.addChild("stale", "1");
        EXPECT_EQ(n.parse(c.text), c.result) << c.text;
        EXPECT_EQ(dump(n), c.tree) << c.text;
    }

    // A null text is the exception: parse returns false and the node keeps its name and value.
    XmlNode kept("keep", "me");
    EXPECT_FALSE(kept.parse(nullptr));
    EXPECT_EQ(dump(kept), "keep=me");
}

// Names compare without regard to case but with the namespace prefix kept: SPECVERSION finds
// specVersion, s:body finds s:Body, and a bare Body finds nothing.
TEST(XmlNode, Lookup) {
    XmlNode root;
    root.parse("<root><specVersion><major>1</major></specVersion><s:Body>b</s:Body></root>");
    EXPECT_EQ(root.indexOf("SPECVERSION"), 0);
    EXPECT_EQ(root.indexOf("Body"), -1);
    EXPECT_EQ(root.indexOf("s:body"), 1);
    EXPECT_EQ(root.indexOf(nullptr), -1);
    EXPECT_TRUE(root.find("specversion").find("MAJOR").value == "1");

    // A miss returns the shared empty node, and find on it misses again, so a chain of finds needs
    // no checks in between.
    const XmlNode& missing = root.find("nope").find("deeper");
    EXPECT_EQ(&missing, &XmlNode::emptyNode());
    EXPECT_EQ(missing.name.length(), 0);
    EXPECT_FALSE(missing.hasChildren());

    // get adds a child when none matches and returns that same child on a later call with other
    // casing, so the third child is made only once.
    XmlNode& made = root.get("NewPort");
    made.value = "80";
    EXPECT_EQ(&root.get("newport"), &made);
    EXPECT_EQ(root.childCount(), 3);
    // Names compare as C strings: up to a NUL held inside, and the empty name too.
    root.addChild(nullptr, nullptr).name.assign("Cut\0off", 7);
    EXPECT_EQ(root.indexOf("cut"), 3);
    EXPECT_EQ(root.indexOf("Cut\0off"), 3);
    EXPECT_EQ(root.indexOf("cutoff"), -1);
    // The nameless child is index 4, the first whose name as a C string is empty, since index 3
    // now reads as Cut.
    root.addChild(nullptr, "e");
    EXPECT_EQ(root.indexOf(""), 4);

    // Several names in one pass find what find() finds for each: case, NULs, the empty
    // name, repeats, names too long to file by length, and more names than fit at once.
    std::vector<std::string> wanted = {"SPECVERSION", "s:body",  "Body",    "cut", "",
                                       "newport",     "NewPort", "missing", "Cut", std::string(70, 'x')};
    // This 70-character upper-case name has to match the 70 lower-case x of the last entry in
    // wanted.
    root.addChild(std::string(70, 'X').c_str(), "long");
    // A second NEWPORT child. found[6] expects 80 below, so the first match wins, as with find.
    root.addChild("NEWPORT", "second of the name");
    // Pads wanted from its 10 names to 40 with extra0 to extra29, so extra27 lands at index 37.
    for (int i = 0; wanted.size() < 40; ++i)
        wanted.push_back("extra" + std::to_string(i));
    root.addChild("EXTRA27", "far down the list"); // wanted[37]
    std::vector<const char*> names;
    for (const std::string& w : wanted)
        names.push_back(w.c_str());
    // A trailing null entry must also give what find(nullptr) gives.
    names.push_back(nullptr);
    std::vector<const XmlNode*> found(names.size());
    // findEach writes one pointer per name into found, in the order of the names, including the
    // empty node's address for each miss.
    root.findEach(XmlNode::NameSet(names.data(), static_cast<int>(names.size())), found.data());
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(found[k], &root.find(names[k]));
    }
    EXPECT_EQ(found[37]->value, "far down the list");
    EXPECT_EQ(found[6]->value, "80");

    // clear drops the name and the value as well as the children.
    root.clear();
    EXPECT_EQ(dump(root), "=");
}

TEST(XmlNode, Writing) {
    // toString escapes the value, and a null value writes an empty element rather than a
    // self-closed one.
    XmlNode arg("NewA", "a<b");
    EXPECT_EQ(std::string(arg.toString().c_str()), "<NewA>a&lt;b</NewA>");
    EXPECT_EQ(std::string(XmlNode("E", nullptr).toString().c_str()), "<E></E>");

    // A child without children is written as an attribute of its parent (a, c, f, h), and a null
    // value as an empty attribute. A child with children is written as an element. A node whose
    // children are all attributes and that has no value self-closes, like b and e. A value comes
    // after the child elements, as v does in r.
    XmlNode r("r", "v");
    r.addChild("a", "1&\"");
    r.addChild("b", nullptr).addChild("c", "2");
    r.addChild("d", nullptr).addChild("e", nullptr).addChild("f", nullptr);
    r.addChild("g", "x").addChild("h", "'");
    EXPECT_EQ(std::string(r.toString().c_str()),
              "<r a=\"1&amp;&quot;\"><b c=\"2\"/><d><e f=\"\"/></d><g h=\"&apos;\">x</g>v</r>");
}

// Each direction works in a single pass, so a reference produced by decoding is not decoded again:
// &amp;amp; becomes &amp;, and numeric or unknown references stay as written.
TEST(XmlNode, EscapeAndUnescapeReplaceEachReferenceOnce) {
    struct Case {
        const char* plain;
        const char* escaped;
    } cases[] = {
        {"a<b>&'\"", "a&lt;b&gt;&amp;&apos;&quot;"},
        {"&lt;", "&amp;lt;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(vel::xmlEscape(c.plain).c_str()), c.escaped);
        EXPECT_EQ(std::string(vel::xmlUnescape(c.escaped).c_str()), c.plain);
    }
    EXPECT_EQ(std::string(vel::xmlUnescape("&amp;amp;").c_str()), "&amp;");
    EXPECT_EQ(std::string(vel::xmlUnescape("&#38;&unknown;").c_str()), "&#38;&unknown;");
}

// Copy construction and assignment duplicate the whole subtree, so later edits to a leave b
// unchanged.
TEST(XmlNode, CopiesAreDeep) {
    XmlNode a;
    a.parse("<r x=\"1\"><b><c>t</c></b></r>");
    XmlNode b(a);
    a.get("b").get("c").value = "changed";
    EXPECT_EQ(dump(b), "r={x=1 b={c=t}}");
    b = a;
    EXPECT_EQ(dump(b), "r={x=1 b={c=changed}}");
    // Assigning a node from inside its own subtree must still give that subtree's content. Child 1
    // is b, because child 0 is the attribute x.
    b = b.child(1); // from its own subtree
    EXPECT_EQ(dump(b), "b={c=changed}");
}

// The removal loops exactly as written: each pass restarts at the beginning.
std::string stripSlowly(std::string s) {
    // Comments end at -> rather than -->, and a marker with no terminator removes everything to
    // the end. In a<!-->b the -> found from the marker ends at the >, leaving ab.
    const std::pair<const char*, const char*> kinds[] = {{"<!--", "->"}, {"<?", ">"}, {"<!", ">"}};
    for (auto [marker, terminator] : kinds) {
        // Searching again from the start after each removal catches markers that the removal
        // itself joins: <<!-- -->!-- x -->y shrinks to <!-- x -->y and then to y.
        for (size_t i; (i = s.find(marker)) != std::string::npos;) {
            size_t end = s.find(terminator, i);
            s.erase(i, end == std::string::npos ? std::string::npos : end + std::strlen(terminator) - i);
        }
    }
    return s;
}

TEST(XmlNode, StripMarkupMatchesRepeatedRemoval) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a<!-- x -->b", "ab"},       {"a<!-->b", "ab"},
        {"<<!-- -->!-- x -->y", "y"}, // removal joins a new marker
        {"<<?x>?y>z", "z"},           {"a<!DOCTYPE r>b<?pi?>c", "abc"},
        {"a<!-- open", "a"},          {"x<?", "x"},
    };
    for (const auto& c : cases) {
        String s(c.text);
        vel::stripMarkup(s);
        EXPECT_EQ(std::string(s.c_str()), c.expected) << c.text;
    }

    // The fixed seed gives the same 3000 texts on every run. Each text is 0 to 23 characters drawn
    // from the six characters, never the closing NUL of alphabet.
    std::mt19937 rng(7);
    const char alphabet[] = "<!-?>a";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        int len = static_cast<int>(rng() % 24);
        for (int i = 0; i < len; ++i)
            text += alphabet[rng() % 6];
        String s(text.c_str());
        vel::stripMarkup(s);
        ASSERT_EQ(std::string(s.c_str()), stripSlowly(text)) << text;
    }
}

// Counts the nodes on the path that always follows the last child, the leaf included, so a lone
// node has depth 1.
int depthOf(const XmlNode& n) {
    int depth = 1;
    for (const XmlNode* p = &n; p->hasChildren(); p = &p->child(p->childCount() - 1))
        ++depth;
    return depth;
}

TEST(XmlNode, HostileNestingGivesAPartialTree) {
    const int levels = 1000000;
    std::string text;
    text.reserve(static_cast<size_t>(levels) * 7);
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    text += "x";
    for (int i = 0; i < levels; ++i)
        text += "</a>";
    XmlNode n;
    // Nesting past the limit makes parse return false but keeps the tree read so far, with its
    // depth within two levels of MaxDepth.
    EXPECT_FALSE(n.parse(text.c_str()));
    EXPECT_TRUE(n.name == "a");
    EXPECT_LE(depthOf(n), XmlNode::MaxDepth);
    EXPECT_GE(depthOf(n), XmlNode::MaxDepth - 2);

    // 500 start tags and no end tags still parse as true, with x as the innermost value, so
    // missing end tags alone are not an error.
    std::string fine;
    for (int i = 0; i < 500; ++i)
        fine += "<a>";
    fine += "x";
    XmlNode shallow;
    EXPECT_TRUE(shallow.parse(fine.c_str()));
    EXPECT_EQ(depthOf(shallow), 500);
}

TEST(XmlNode, DeepHandBuiltTreeCopiesWritesAndDies) {
    // addChild accepts 100001 levels, so copying, writing and destroying the tree at the end of
    // the test all have to handle that depth.
    XmlNode root("n", nullptr);
    XmlNode* p = &root;
    for (int i = 0; i < 100000; ++i)
        p = &p->addChild("n", "v");
    XmlNode copy(root);
    EXPECT_EQ(depthOf(copy), 100001);
    String text = root.toString();
    // The innermost node has no children and is written as the attribute n="v" of its parent. Each
    // outer value follows its child. The root's null value leaves nothing before the last end tag.
    EXPECT_TRUE(text.startsWith("<n><n><n>"));
    EXPECT_GE(text.indexOf("<n n=\"v\">v</n>v</n>v</n>"), 0);
    EXPECT_TRUE(text.endsWith("v</n>v</n></n>"));
}

TEST(XmlNode, LargeInputs) {
    // 10 MB of element text.
    std::string body(10 * 1024 * 1024, 'x');
    // Every 4096th position gets &amp; over five x's, and each decodes to one &, making the value
    // 4 bytes shorter per reference. 10485760 bytes hold 2560 references, which gives 10475520.
    for (size_t i = 0; i < body.size(); i += 4096)
        body.replace(i, 5, "&amp;");
    std::string text = "<r>" + body + "</r>";
    XmlNode n;
    EXPECT_TRUE(n.parse(text.c_str()));
    EXPECT_EQ(static_cast<size_t>(n.value.length()), body.size() - 4 * ((body.size() + 4095) / 4096));

    // A wide element, many comments and many attributes.
    std::string wide = "<r>";
    // The empty comment after each element is dropped, so exactly the 100000 elements remain as
    // children.
    for (int i = 0; i < 100000; ++i)
        wide += "<i k=\"v\"/><!---->";
    wide += "</r>";
    XmlNode w;
    EXPECT_TRUE(w.parse(wide.c_str()));
    ASSERT_EQ(w.childCount(), 100000);
    EXPECT_EQ(dump(w.child(99999)), "i={k=v}");
}

} // namespace

TEST(XmlTagsBalanced, TellsAWholeDocumentFromADamagedOne) {
    // Each case says whether the text is one well-nested element. Start and end tags must match in
    // name, case included. The root must close. Only comments, processing instructions or text may
    // follow the root, and a declaration may come before it.
    const struct {
        const char* text;
        bool balanced;
    } cases[] = {
        {"<a/>", true},
        {"<?xml version=\"1.0\"?>\r\n<a x=\"1\"><b>t</b><c/><!-- <d> --></a>\r\n", true},
        {"<a><b >t</b ></a>", true},
        {"<p:a><p:b/></p:a>", true},
        {"<a><b>t</a>", false},     // b never closed
        {"<a><b>t</b>", false},     // the root never closed
        {"<a><b>t</B></a>", false}, // an end tag of another name
        {"<a></a><a></a>", false},  // a second element at the top
        {"<a><b>x</b></a></c>", false},
        {"<a><b</a>", false},      // a tag cut by another
        {"<a><b>t</b></a", false}, // cut off in a tag
        {"", false},
        {"text only", false},
        {"<a><b/></a>trailing text", true},
        {"<a>t</a><!-- after -->", true},
        {"<a><!-- <b> --></a><?pi <x> ?>", true}, // constructs tangled with tags
        {"<a></a></a>", false},                   // closed twice
        {"<a><></></a>", false},                  // nameless
        {"<a><b>t</b></a><c/>", false},           // a self-closed second root
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vel::tagsBalanced(c.text), c.balanced) << c.text;
        // The reader learns the same on the way, with a pass of its own only when unsure.
        XmlNode n;
        // balanced starts opposite to the expected answer, so a parse that never writes it fails
        // the check.
        bool balanced = !c.balanced;
        n.parse(c.text, &balanced);
        EXPECT_EQ(balanced, c.balanced) << c.text;
    }
    // A null text is never balanced.
    EXPECT_FALSE(vel::tagsBalanced(nullptr));
}
