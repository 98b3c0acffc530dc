// SPDX-License-Identifier: MIT
#include "base/String.h"
#include "base/NameValueList.h"
#include "base/StdString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

using vel::String;

namespace {

TEST(String, NewStringHasNoBufferAndClearKeepsIt) {
    String s;
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_STREQ(s.c_str(), "");
    // Both a null and an empty C string leave the string without a buffer.
    EXPECT_EQ(String(nullptr).data(), nullptr);
    EXPECT_EQ(String("").data(), nullptr);
    String unused;
    unused = ""; // an empty C string must not touch the missing buffer
    unused.assign("", -1);
    EXPECT_EQ(unused.data(), nullptr);

    s = "hello";
    const char* buffer = s.data();
    // clear keeps the buffer and puts a terminator at its start, so data() reads as "".
    s.clear();
    EXPECT_EQ(s.data(), buffer);
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.data(), "");
    // Assigning nullptr empties the string but keeps the buffer as well.
    s = nullptr;
    EXPECT_EQ(s.data(), buffer);
}

TEST(String, GrowthPolicy) {
    String s;
    s = "abc"; // assignments allocate exactly
    EXPECT_EQ(s.capacity(), 3);
    s = "ab"; // no shrinking
    EXPECT_EQ(s.capacity(), 3);
    s.append("cd"); // appends double the new length
    EXPECT_EQ(s.capacity(), 8);
    EXPECT_EQ(str(s), "abcd");
    s.append('e');
    EXPECT_EQ(s.capacity(), 8);
    // reserve only grows: 5 is not more than 8, so nothing changes, while 20 sets the capacity to
    // exactly 20.
    s.reserve(5);
    EXPECT_EQ(s.capacity(), 8);
    s.reserve(20);
    EXPECT_EQ(s.capacity(), 20);
    EXPECT_EQ(str(s), "abcde");

    String copy(s); // the copy holds exactly its length
    EXPECT_EQ(copy.capacity(), 5);
    String emptyCopy{String()};
    EXPECT_EQ(emptyCopy.data(), nullptr);

    String r("xx");
    // The result "yyyyyy" has length 6, which the capacity of 2 cannot hold, so it grows to 2 × 6
    // = 12.
    r.replaceAll("x", "yyy"); // too small: twice the new length
    EXPECT_EQ(str(r), "yyyyyy");
    EXPECT_EQ(r.capacity(), 12);

    String sum = String("ab") + "cde"; // concatenation is exact
    EXPECT_EQ(sum.capacity(), 5);
}

TEST(String, BuildingByRepeatedAppendsKeepsEveryByte) {
    String s;
    std::string expected;
    // Five thousand single-character appends go through many reallocations, and the string must
    // match the std::string built alongside it byte for byte.
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        s.append(c);
        expected += c;
    }
    s.append(s); // appending itself across a reallocation
    expected += expected;
    // Appends 3 bytes taken from offset 1 of the string's own buffer.
    s.append(s.data() + 1, 3);
    expected += expected.substr(1, 3);
    EXPECT_EQ(str(s), expected);
    // A NUL terminator follows the last byte after all the growth.
    EXPECT_EQ(s.data()[s.length()], '\0');
}

TEST(String, AssignmentAndAppendForms) {
    String s;
    // assign with a length copies only that many bytes, and a length of 0 leaves the string empty.
    s.assign("hello world", 5);
    EXPECT_EQ(str(s), "hello");
    s.assign("xyz", 0);
    EXPECT_EQ(s.length(), 0);
    s = "abcdef";
    s.assign(s.data() + 2); // from its own buffer
    EXPECT_EQ(str(s), "cdef");
    // Self-assignment leaves the content unchanged.
    s = s;
    EXPECT_EQ(str(s), "cdef");

    String t;
    // A length of -1 reads up to the NUL; null and zero-length appends add nothing; appending a
    // String with a count of 2 takes "12" from "12345".
    t.append("abc", -1).append(nullptr).append("zz", 0).append(String("12345"), 2).append(String("xy"), 0);
    EXPECT_EQ(str(t), "abc12");
    // An explicit length keeps the embedded NUL, and appending a String copies by its length, 3,
    // not up to the first NUL.
    String withNul("a\0b", 3);
    String u;
    u.append(withNul);
    EXPECT_EQ(u.length(), 3);

    String moved(std::move(t));
    EXPECT_EQ(str(moved), "abc12");
    String target("old");
    target = std::move(moved);
    EXPECT_EQ(str(target), "abc12");
    // The moved-from string is left empty.
    EXPECT_EQ(moved.length(), 0);
}

TEST(String, SetLength) {
    // setLength pads with spaces when the new length is longer and truncates when it is shorter; a
    // negative length acts as 0.
    struct Case {
        const char* text;
        int n;
        const char* expected;
    } cases[] = {
        {"ab", 5, "ab   "}, {"ab", 1, "a"}, {"ab", 2, "ab"}, {"ab", 0, ""}, {"ab", -3, ""}, {"", 2, "  "},
    };
    for (const auto& c : cases) {
        String s(c.text);
        s.setLength(c.n);
        EXPECT_EQ(str(s), c.expected) << c.text << " " << c.n;
    }
}

TEST(String, Equality) {
    // A null pointer and "" both equal an empty String, and the comparison is case-sensitive.
    struct Case {
        String a;
        const char* b;
        bool equal;
    } cases[] = {
        {String(), nullptr, true},        {String(), "", true},         {String("a"), nullptr, false},
        {String("a"), "", false},         {String(), "a", false},       {String("abc"), "abc", true},
        {String("abc"), "abd", false},    {String("abc"), "ab", false}, {String("Abc"), "abc", false},
        {String("ab\0x", 4), "ab", true}, // compared up to the first NUL
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.c_str() << " vs " << (c.b ? c.b : "(null)");
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.a == String(c.b), c.equal);
        EXPECT_EQ(String(c.b) == c.a.c_str(), c.equal);
    }
    String cleared("x");
    cleared.clear();
    EXPECT_TRUE(cleared == String());
    // Two Strings that differ only after an embedded NUL compare equal, so String == String also
    // stops at the first NUL.
    EXPECT_TRUE(String("ab\0x", 4) == String("ab\0y", 4));
    EXPECT_TRUE("abc" == String("abc"));
}

TEST(String, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
    // A null string equals only "", and bytes from 128 up are not folded, so "\xC4" and "\xE4"
    // differ.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-LENGTH", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {nullptr, "", true},
        {nullptr, "a", false},
        {"\xC4", "\xE4", false},
        {"[", "{", false}, // 'A' + 26 and 'a' + 26: no folding outside the letters
    };
    // Each pair is checked in both orders, so the comparison must give the same answer either way.
    for (const auto& c : cases) {
        EXPECT_EQ(vel::equalsIgnoreCase(c.a, c.b), c.equal) << (c.a ? c.a : "(null)") << " vs " << c.b;
        EXPECT_EQ(vel::equalsIgnoreCase(c.b, c.a), c.equal);
    }
}

TEST(String, StartsAndEndsWith) {
    // An empty or null prefix always matches, and a prefix longer than the string never does.
    String s("abcdef");
    EXPECT_TRUE(s.startsWith("abc"));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_TRUE(s.startsWith(nullptr));
    EXPECT_TRUE(s.startsWith(String()));
    EXPECT_FALSE(s.startsWith("abd"));
    EXPECT_FALSE(s.startsWith("abcdefg"));
    EXPECT_TRUE(s.endsWith("def"));
    EXPECT_TRUE(s.endsWith(String("abcdef")));
    EXPECT_FALSE(s.endsWith("xabcdef"));
    EXPECT_FALSE(s.endsWith("dee"));
    EXPECT_TRUE(String().startsWith(""));
    EXPECT_FALSE(String().endsWith("a"));
    String nul("a\0b", 3); // exact bytes, NUL included
    EXPECT_TRUE(nul.endsWith(String("\0b", 2)));
    EXPECT_FALSE(nul.endsWith(String("\0c", 2)));
}

TEST(String, Searching) {
    String s("abcabc");
    // Searching starts at the given index, and a start at or past the length gives -1. An empty or
    // null needle also gives -1, and a match must fit entirely inside the string.
    EXPECT_EQ(s.indexOf('b', 0), 1);
    EXPECT_EQ(s.indexOf('b', 2), 4);
    EXPECT_EQ(s.indexOf('b', 5), -1);
    EXPECT_EQ(s.indexOf('a', 6), -1);
    EXPECT_EQ(String().indexOf('a', 0), -1);
    EXPECT_EQ(s.indexOf("ca", 0), 2);
    EXPECT_EQ(s.indexOf("abc", 1), 3);
    EXPECT_EQ(s.indexOf("bcd", 0), -1); // must lie wholly inside
    EXPECT_EQ(s.indexOf("", 0), -1);
    EXPECT_EQ(s.indexOf(static_cast<const char*>(nullptr), 0), -1);
    EXPECT_EQ(s.indexOf("a", 10), -1);
    EXPECT_EQ(s.indexOfAny("xc", 0), 2);
    EXPECT_EQ(s.indexOfAny("xc", 3), 5);
    EXPECT_EQ(s.indexOfAny("xyz", 0), -1);
    EXPECT_EQ(s.indexOfAny("", 0), -1);
    // indexOfAny scans by length, so it finds 'b' at 2, after the embedded NUL.
    EXPECT_EQ(String("a\0b", 3).indexOfAny("b", 0), 2);
    // lastIndexOf looks through the whole string and returns the last match, 3 for 'a' in
    // "abcabc".
    EXPECT_EQ(s.lastIndexOf('a'), 3);
    EXPECT_EQ(s.lastIndexOf('x'), -1);
    EXPECT_EQ(String().lastIndexOf('x'), -1);
}

TEST(String, EditingInPlace) {
    // remove(pos, n) deletes n bytes at pos: a negative n removes to the end, an n past the end is
    // clipped, and an empty string stays empty.
    struct RemoveCase {
        const char* text;
        int pos, n;
        const char* expected;
    } removes[] = {
        {"abcdef", 1, 2, "adef"},  {"abcdef", 2, -1, "ab"}, {"abcdef", 3, 3, "abc"},
        {"abcdef", 3, 100, "abc"}, {"abcdef", 0, 6, ""},    {"", 0, 1, ""},
    };
    for (const auto& c : removes) {
        String s(c.text);
        s.remove(c.pos, c.n);
        EXPECT_EQ(str(s), c.expected) << c.text << " " << c.pos << " " << c.n;
    }

    // replaceAll scans left to right and resumes after each replacement, so "aaaa" gives two
    // matches and ends as "aa". A null replacement deletes the matches, and an empty or null
    // pattern leaves the text unchanged.
    struct ReplaceCase {
        const char* text;
        const char* what;
        const char* with;
        const char* expected;
    } replaces[] = {
        {"aaaa", "aa", "a", "aa"},     // non-overlapping, no rescan
        {"abab", "a", "aa", "aabaab"}, // inserted text is not searched again
        {"a.b.c", ".", nullptr, "abc"}, {"abc", "", "x", "abc"},        {"abc", nullptr, "x", "abc"},
        {"abc", "abc", "", ""},         {"xax", "x", "<&>", "<&>a<&>"}, {"", "a", "b", ""},
    };
    for (const auto& c : replaces) {
        String s(c.text);
        s.replaceAll(c.what, c.with);
        EXPECT_EQ(str(s), c.expected) << c.text;
    }
    String self("abc");
    // The pattern "bc" points into the buffer that is being rewritten, and the result "abb" shows
    // it is read before the buffer changes.
    self.replaceAll(self.data() + 1, "bb"); // pattern from its own buffer
    EXPECT_EQ(str(self), "abb");

    // trim drops space and control bytes at both ends, including \x01 and \x1f, but keeps \x7f and
    // every byte from 128 up.
    struct TrimCase {
        String text;
        const char* expected;
    } trims[] = {
        {" \t\r\n x y \n", "x y"},
        {String(" \x01\x1f \x7f", 5), "\x7f"},
        {" \x01\x02\t\r\n ", ""},
        {"\xa0x\xa0", "\xa0x\xa0"}, // bytes from 128 up are not white space
        {String(), ""},
    };
    for (auto& c : trims)
        EXPECT_EQ(str(c.text.trim()), c.expected);

    // Case conversion changes only ASCII letters; digits, '-' and \xc4 pass through unchanged.
    String mixed("aZ09\xc4-Mz");
    EXPECT_EQ(str(String(mixed).toLowerCase()), "az09\xc4-mz");
    EXPECT_EQ(str(String(mixed).toUpperCase()), "AZ09\xc4-MZ");
}

TEST(String, Substring) {
    // substring(from, count) reads to the end when count is -1, gives "" when from is at or past
    // the end, and clips count to what remains; the result's capacity is exact, 2 for "bc".
    struct Case {
        const char* text;
        int from, count;
        const char* expected;
    } cases[] = {
        {"abcdef", 2, -1, "cdef"}, {"abc", 10, 3, ""}, {"abc", 1, 100, "bc"},
        {"abc", 0, 0, ""},         {"abc", 3, 1, ""},  {"abcdef", 1, 2, "bc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(String(c.text).substring(c.from, c.count)), c.expected);
    EXPECT_EQ(String("abcdef").substring(1, 2).capacity(), 2);
}

TEST(String, Concatenation) {
    // Every form of operator+ builds a new string and leaves both operands unchanged, as the last
    // two checks confirm.
    String a("ab"), b("cd");
    EXPECT_EQ(str(a + b), "abcd");
    EXPECT_EQ(str(a + "x"), "abx");
    EXPECT_EQ(str(a + 'x'), "abx");
    EXPECT_EQ(str("x" + a), "xab");
    EXPECT_EQ(str('x' + a), "xab");
    EXPECT_EQ(str(String() + String()), "");
    EXPECT_EQ(str(a + static_cast<const char*>(nullptr)), "ab");
    EXPECT_EQ(str(a), "ab");
    EXPECT_EQ(str(b), "cd");
}

TEST(String, Split) {
    // Empty pieces are kept, a trailing one included, while empty input gives no pieces. With trim
    // set, each piece is trimmed.
    struct Case {
        const char* text;
        bool trim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", false, {"a", "", "b", ""}},
        {"a", false, {"a"}},
        {",", false, {"", ""}},
        {"", false, {}},
        {" a , b ", true, {"a", "b"}},
        {" a , b ", false, {" a ", " b "}},
    };
    // The stale entry must be gone after the first split, so split empties out before it fills it.
    vel::Array<String> out;
    out.append(String("stale"));
    for (const auto& c : cases) {
        String(c.text).split(',', out, c.trim);
        ASSERT_EQ(out.count(), static_cast<int>(c.pieces.size())) << c.text;
        for (int i = 0; i < out.count(); ++i)
            EXPECT_EQ(str(out[i]), c.pieces[static_cast<size_t>(i)]) << c.text << " piece " << i;
    }
    // Of the six bytes "a,b\0,c" only "a" and "b" come back.
    String(String("a,b\0,c", 6)).split(',', out, false); // the scan stops at the NUL
    ASSERT_EQ(out.count(), 2);
    EXPECT_EQ(str(out[1]), "b");
}

TEST(String, ParsePairs) {
    // Name and value are split at the first '=', so "k==v" gives the value "=v" and the quoted
    // realm keeps "x=y" whole. Empty segments give no pair, and with trim set a pair whose name is
    // empty (" =3") is dropped, whereas without trim its name is " ".
    struct Case {
        const char* text;
        char pairSep;
        bool trim;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"a=1; b; =3", ';', true, {{"a", "1"}, {"b", ""}}},
        {"a=1; b; =3", ';', false, {{"a", "1"}, {" b", ""}, {" ", "3"}}},
        {"realm=\"x=y\", nonce=abc,", ',', true, {{"realm", "\"x=y\""}, {"nonce", "abc"}}},
        {"k==v", ';', false, {{"k", "=v"}}},
        {";;", ';', false, {}},
        {"", ';', true, {}},
    };
    // The stale pair must be gone after the first call, so parsePairs empties out before it fills
    // it.
    vel::NameValueList out;
    out.add("stale", "1");
    for (const auto& c : cases) {
        String(c.text).parsePairs(c.pairSep, '=', out, c.trim);
        ASSERT_EQ(out.count(), static_cast<int>(c.pairs.size())) << c.text;
        for (int i = 0; i < out.count(); ++i) {
            EXPECT_EQ(str(out[i].name), c.pairs[static_cast<size_t>(i)].first) << c.text;
            EXPECT_EQ(str(out[i].value), c.pairs[static_cast<size_t>(i)].second) << c.text;
        }
    }
}

TEST(String, Format) {
    String s;
    // format writes into its first argument and returns it, and it grows the buffer when the
    // output is longer than the capacity.
    EXPECT_EQ(str(vel::format(s, "%d-%s", 42, "x")), "42-x");
    std::string longText(10000, 'q');
    vel::format(s, "<%s>", longText.c_str()); // far beyond the current capacity
    EXPECT_EQ(str(s), "<" + longText + ">");
    EXPECT_GE(s.capacity(), s.length());

    String small("abc");
    vel::format(small, "%d", 7);
    EXPECT_EQ(str(small), "7");
    EXPECT_EQ(small.capacity(), 3); // fits: no reallocation

    String fresh;
    vel::format(fresh, "%s", "abcdefgh"); // reserves the format's length, then grows to fit
    EXPECT_EQ(str(fresh), "abcdefgh");
    EXPECT_EQ(fresh.capacity(), 8);

    String self("path");
    // Both arguments point into the buffer being overwritten, and the result is still "path/path".
    vel::format(self, "%s/%s", self.c_str(), self.c_str()); // out among its own arguments
    EXPECT_EQ(str(self), "path/path");
    // A null format leaves the string empty, and so does output of zero length.
    vel::format(self, nullptr);
    EXPECT_EQ(self.length(), 0);
    self = "x";
    vel::format(self, "%s", "");
    EXPECT_EQ(self.length(), 0);
}

TEST(String, Conversions) {
    // INT_MIN is converted correctly, with no overflow on negation.
    EXPECT_EQ(str(vel::fromInt(0)), "0");
    EXPECT_EQ(str(vel::fromInt(-123)), "-123");
    EXPECT_EQ(str(vel::fromInt(INT_MIN)), "-2147483648");

    // toInt skips leading space, \t, \n, \v, \f and \r, accepts one optional sign, then reads
    // digits up to the first non-digit. Overflow saturates at INT_MAX or INT_MIN; null, empty or
    // non-digit text gives 0; there is no hex prefix, and \xa0 is not white space.
    struct IntCase {
        const char* text;
        int value;
    } ints[] = {
        {" 42x", 42},
        {"x", 0},
        {nullptr, 0},
        {"", 0},
        {"-17", -17},
        {"+5", 5},
        {"\t\n 8", 8},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483647", -INT_MAX},
        {"-000000000000000000000012", -12},
        {"\v\f\r12", 12},
        {"+-3", 0},
        {"- 3", 0},
        {"0x10", 0},
        {"\xa0"
         "5",
         0},
    };
    for (const auto& c : ints)
        EXPECT_EQ(vel::toInt(c.text), c.value) << (c.text ? c.text : "(null)");
    EXPECT_EQ(vel::toInt(String()), 0);

    // Only "yes", "true" and "1", in any case, give true; surrounding spaces, trailing text, "on"
    // and "2" give false.
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {
        {"YES", true}, {"True", true},   {"1", true}, {"yes", true},   {"on", false},
        {"2", false},  {nullptr, false}, {"", false}, {" yes", false}, {"truex", false},
    };
    for (const auto& c : bools)
        EXPECT_EQ(vel::parseBool(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(String, Hash) {
    // Each step multiplies by 33 and adds the byte: "ab" is 97 × 33 + 98 = 3299.
    EXPECT_EQ(vel::hash(String()), 0);
    EXPECT_EQ(vel::hash(String("a")), 97);
    EXPECT_EQ(vel::hash(String("ab")), 97 * 33 + 98);
    // A byte from 128 up counts as negative; the running value stays non-negative.
    EXPECT_EQ(vel::hash(String("\xff")), 1);
    EXPECT_EQ(vel::hash(String("a\xff")), 97 * 33 - 1);
    String longText;
    for (int i = 0; i < 1000; ++i)
        longText.append(static_cast<char>(i * 7));
    // A long string with many overflowing steps still hashes to a non-negative value, and a copy
    // hashes the same.
    EXPECT_GE(vel::hash(longText), 0);
    EXPECT_EQ(vel::hash(longText), vel::hash(String(longText)));
}

} // namespace
