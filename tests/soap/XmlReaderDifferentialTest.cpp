// SPDX-License-Identifier: MIT
// The reader against its reference (LegacyXmlReader): the same result and the same tree
// on captured, hostile and mutated inputs, and on a corpus directory: the fuzz target's
// committed seeds, or any directory named by VELMORA_XML_CORPUS (a fuzzer's corpus).
#include "soap/LegacyXmlReader.h"
#include "soap/XmlNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using vel::XmlNode;

namespace {

// Every name and value with its place in the tree; the writer's form alone would not
// tell an attribute from an empty leaf element.
void dump(const XmlNode& n, std::string& out) {
    // The \x01, \x02 and \x03 bytes close a name, a value and a node. Where each node's children
    // end is therefore part of the string, so two trees dump alike only when their shapes match
    // too.
    out += n.name.c_str();
    out += '\x01';
    out += n.value.c_str();
    out += '\x02';
    for (int i = 0; i < n.childCount(); ++i)
        dump(n.child(i), out);
    out += '\x03';
}

// Empty when both readers agree, else what differs.
std::string difference(const std::string& text) {
    // Both nodes start with leftover content, so a reader that fails to clear it on some path
    // shows up as a difference. The result is compared first, then the written form, then the full
    // dump, and the first mismatch is reported.
    XmlNode ours("stale", "x");
    XmlNode theirs("stale", "x");
    bool ok = ours.parse(text.c_str());
    bool ref = vel::legacy::parse(theirs, text.c_str());
    if (ok != ref)
        return "result " + std::to_string(ok) + " vs " + std::to_string(ref);
    if (std::string(ours.toString().c_str()) != theirs.toString().c_str())
        return std::string("written: ") + ours.toString().c_str() +
               "\nreference: " + theirs.toString().c_str();
    std::string a, b;
    dump(ours, a);
    dump(theirs, b);
    return a == b ? std::string() : "trees differ: " + a + "\nreference: " + b;
}

std::string readFile(const std::filesystem::path& path) {
    // Reads the whole file as raw bytes, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the seed files, then the two fixture files, then one SOAP fault envelope. The list is
// never empty, which the mutation test needs because it picks a seed by modulo of the count.
std::vector<std::string> captures() {
    const std::string dir = VELMORA_SOURCE_DIR "/bench/fixtures/";
    // The fuzz seeds captured from the gateway lab, in a fixed order for the mutations.
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry :
         std::filesystem::directory_iterator(VELMORA_SOURCE_DIR "/fuzz/seeds/xml_differential"))
        seeds.push_back(entry.path());
    // directory_iterator has no fixed order, so sorting by path keeps the seeded mutations the
    // same from run to run.
    std::sort(seeds.begin(), seeds.end());
    std::vector<std::string> texts;
    for (const auto& path : seeds)
        texts.push_back(readFile(path));
    std::vector<std::string> more = {
        readFile(dir + "miniupnpd-rootDesc.xml"), readFile(dir + "miniupnpd-GetGenericPortMappingEntry.xml"),
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
        "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:"
        "control-1-0\"><errorCode>714</errorCode><errorDescription>NoSuchEntryInArray</errorDescription>"
        "</UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n"};
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(XmlReaderDifferential, CapturesAndHostileInputs) {
    std::vector<std::string> inputs = captures();
    // Depths just below, at and just above MaxDepth, and a depth of 20000, each with all its end
    // tags present.
    for (int depth : {XmlNode::MaxDepth - 1, XmlNode::MaxDepth, XmlNode::MaxDepth + 1, 20000})
        inputs.push_back(repeat("<a>", depth) + "x" + repeat("</a>", depth));
    // Also thousands of nameless tags, a name of 100000 characters, a 50000-character attribute
    // name and value, and 2000 copies of broken or nested references.
    inputs.push_back(repeat("<>", 3000) + "v");
    inputs.push_back("<" + std::string(100000, 'n') + " a=\"1\">v</" + std::string(100000, 'n') + ">");
    inputs.push_back("<r " + std::string(50000, 'k') + "=\"" + std::string(50000, 'v') + "\"/>");
    inputs.push_back("<r>" + repeat("&amp;lt;&a&;&lt&gt;;&&quot;&apos", 2000) + "</r>");
    for (const char* text :
         {// Unterminated markup of every kind.
          "<a><b", "<a x=\"1\"", "<a>1<!-- never closed <b/></a>", "<a><b/><?pi never closed",
          "<a><!DOCTYPE x <b/>", "<a><![CDATA[x<y]]></a>", "<a>x</a", "<", "<!", "<!-", "<!--", "<?", "<a>&",
          "<a>&amp", "<a b='1", "<a b=\"1\" c", "<a/", "</", "</>",
          // Removals that join new constructs, constructs inside constructs.
          "<<!-- -->!-- x -->y", "<<?x>?y>z", "<!<!---->-- c -->z<r/>", "<?a <!-- > --> b?><r>1</r>",
          "<!x <?y> z><r>2</r>", "<r><!--->--></r>", "<r><!-->x</r>", "<r><!--x-></r>", "<r<!-- -->>v</r>",
          "<r><a<?p?>b>v</ab></r>", "<r>t<!-- c -->u&am<!-- -->p;</r>", "<r a=\"&l<?x?>t;\">v</r>",
          "<r>&lt<?x?>;</r>", "<<?x?>r>v</r>", "<<!-- -->/r>", "<r/<!-- -->>",
          // Entities: the five, unknown, nested, cut off, numeric.
          "<r>&lt;&gt;&amp;amp;&apos;&quot;&#65;&nbsp;</r>", "<r a=\"&amp;lt;&quot;\">&&;&amp&ampx;</r>",
          "<r>&&amp;amp;;&lt;lt;</r>",
          // White space, names and attributes.
          "<r>\n\t x <c/> y \n</r>", "< name>v</name>", "<name  >v</name>", "<a>< >x</a>", "<>x</>",
          "<r x=\"1\" y = \"2\" z=\"3\"/>", "<r a=1 b=\"2\"></r>", "<r a=\"1\n2\"\tb='3'>t</r>",
          "<r junk a=\"1\" b c='2' = '3'/>", "<a>1</a><b>2</b>", "hi<a>x</a>", "<a><b>x</b>tail",
          "\x01<\x01r\x01>\x7f\x80\xff</r>  \t\r\n", "", " ", "no markup at all"}) {
        inputs.emplace_back(text);
    }
    // Only the first 200 characters of a failing input are printed, because several inputs run
    // past a hundred kilobytes.
    for (const std::string& text : inputs)
        EXPECT_EQ(difference(text), "") << text.substr(0, 200);
}

// Random edits of the captures and random short texts over the markup characters.
TEST(XmlReaderDifferential, MutatedInputs) {
    const std::vector<std::string> seeds = captures();
    const char* const pieces[] = {"<",    ">",  "/",  "!",   "?",     "-",       "&",      ";",
                                  "=",    "\"", "'",  " ",   "\n",    "a",       "<!--",   "-->",
                                  "->",   "<?", "?>", "<!",  "&amp;", "&lt;",    "&quot;", "<a>",
                                  "</a>", "/>", "<>", "</>", "]]>",   "x=\"1\"", "&apos",  "\t"};
    const int pieceCount = static_cast<int>(sizeof pieces / sizeof pieces[0]);
    std::mt19937 rng(15);
    // pick(n) yields 0 to n-1, and the fixed seed makes every run produce the same edits.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 800; ++round) {
        std::string text = seeds[static_cast<std::size_t>(pick(static_cast<int>(seeds.size())))];
        // Each round applies one to six edits at a position from 0 to the text's length. An edit
        // inserts a piece, erases up to 39 characters, or replaces up to 2 characters with a
        // piece.
        for (int edits = 1 + pick(6); edits > 0; --edits) {
            std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1));
            switch (pick(3)) {
            case 0:
                text.insert(at, pieces[pick(pieceCount)]);
                break;
            case 1:
                text.erase(at, static_cast<std::size_t>(pick(40)));
                break;
            default:
                text.replace(at, static_cast<std::size_t>(pick(3)), pieces[pick(pieceCount)]);
            }
        }
        // ASSERT stops the test at the first disagreement, so the report shows the one input that
        // caused it.
        ASSERT_EQ(difference(text), "") << text;
    }
    // Then 6000 texts, each made only of 0 to 15 pieces.
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        for (int n = pick(16); n > 0; --n)
            text += pieces[pick(pieceCount)];
        ASSERT_EQ(difference(text), "") << text;
    }
}

TEST(XmlReaderDifferential, CorpusDirectory) {
    // VELMORA_XML_CORPUS replaces the committed seed directory. Entries that are not regular files
    // are skipped, and a directory with no files fails the test.
    const char* named = std::getenv("VELMORA_XML_CORPUS");
    const std::string dir = named ? named : VELMORA_SOURCE_DIR "/fuzz/seeds/xml_differential";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::string text = readFile(entry.path());
        EXPECT_EQ(difference(text), "") << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0) << dir;
    std::cout << files << " corpus files compared\n";
}

} // namespace
