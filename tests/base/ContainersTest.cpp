// SPDX-License-Identifier: MIT
#include "base/Array.h"
#include "base/NameValueList.h"
#include "base/StringSet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

using vel::Array;
using vel::String;

namespace {

// Copies the elements through the array's begin and end iterators so that a whole array can be
// compared with one EXPECT_EQ against a std::vector.
std::vector<int> values(const Array<int>& a) {
    return std::vector<int>(a.begin(), a.end());
}

// Builds an empty array with the given growth increment and appends each value in order; with the
// default increment of 0 the capacity follows the count exactly.
Array<int> arrayOf(std::initializer_list<int> xs, int growBy = 0) {
    Array<int> a(0, growBy);
    for (int x : xs)
        a.append(x);
    return a;
}

TEST(Array, GrowthAndStorage) {
    // A default-constructed array owns no storage until its first append.
    Array<int> a;
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.capacity(), 0);
    a.append(1);
    a.append(2);
    EXPECT_EQ(a.capacity(), 2); // no increment: exactly count + 1 each time

    // The constructor takes a count and an increment, and capacity is count plus increment: 3 + 10
    // = 13, and setCount(14) grows it to 14 + 10 = 24.
    Array<int> b(3, 10);
    EXPECT_EQ(b.count(), 3);
    EXPECT_EQ(b.capacity(), 13);
    b.setCount(14);
    EXPECT_EQ(b.capacity(), 24);

    const int* storage = b.data();
    b.setCount(0); // keeps the storage
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.capacity(), 24);
    // clear leaves the increment in place, and only reserve(0) releases the storage and sets
    // data() back to null.
    b.clear();
    EXPECT_EQ(b.growBy(), 10);
    b.reserve(0); // frees it
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0);
}

TEST(Array, ReserveShrinksAndKeepsThePrefix) {
    Array<int> a = arrayOf({1, 2, 3, 4, 5});
    // Reserving below the count truncates to the first two elements; reserving 6 afterwards grows
    // the storage but does not bring back the dropped values.
    a.reserve(2);
    EXPECT_EQ(values(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(a.capacity(), 2);
    a.reserve(6);
    EXPECT_EQ(values(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(a.capacity(), 6);
}

TEST(Array, RemoveAt) {
    // Each row removes n elements at pos from {1, 2, 3, 4, 5}: a count past the end is clipped, so
    // {3, 10} leaves three elements, and pos equal to the count (5) removes nothing.
    struct Case {
        int pos, n;
        std::vector<int> expected;
    } cases[] = {
        {4, 1, {1, 2, 3, 4}}, {0, 5, {}},         {1, 2, {1, 4, 5}},
        {0, 1, {2, 3, 4, 5}}, {3, 10, {1, 2, 3}}, {5, 1, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        Array<int> a = arrayOf({1, 2, 3, 4, 5});
        a.removeAt(c.pos, c.n);
        EXPECT_EQ(values(a), c.expected) << c.pos << "," << c.n;
    }
}

TEST(Array, WriteAtAndAssignment) {
    Array<int> a = arrayOf({1, 2, 3});
    int src[] = {7, 8, 9};
    // Writing 3 elements at index 2 overwrites the 3 and runs past the end, so the count grows
    // from 3 to 5.
    a.writeAt(2, src, 3);
    EXPECT_EQ(values(a), (std::vector<int>{1, 2, 7, 8, 9}));
    a.writeAt(0, src, 1); // inside: the count stays
    EXPECT_EQ(values(a), (std::vector<int>{7, 2, 7, 8, 9}));
    // A null source or a zero length writes nothing, and the count stays at 5.
    a.writeAt(0, nullptr, 3);
    a.writeAt(0, src, 0);
    EXPECT_EQ(a.count(), 5);
    // Five elements written at index 3 need a count of 8, and the result holds the values 7, 2, 7,
    // 8, 9 as they were before the write, so the source must be read before the old storage goes
    // away.
    a.writeAt(3, a.data(), 5); // from its own storage across a reallocation
    EXPECT_EQ(values(a), (std::vector<int>{7, 2, 7, 7, 2, 7, 8, 9}));

    Array<int> five = arrayOf({1, 2, 3, 4, 5});
    // Assigning a shorter array replaces the contents, and a copy has the same elements;
    // self-assignment further down leaves all three in place.
    five = arrayOf({6, 7, 8});
    EXPECT_EQ(values(five), (std::vector<int>{6, 7, 8}));
    Array<int> copy(five);
    EXPECT_EQ(values(copy), (std::vector<int>{6, 7, 8}));
    five = five;
    EXPECT_EQ(five.count(), 3);
}

TEST(Array, StringElements) {
    Array<String> a;
    a.append(String("one"));
    a.append(String("two"));
    // a[0] refers into the storage that the append may reallocate, yet a[2] ends up as "one", so
    // the value is taken before the storage changes.
    a.append(a[0]); // an element of its own storage
    ASSERT_EQ(a.count(), 3);
    EXPECT_TRUE(a[2] == "one");
    a.removeAt(0);
    EXPECT_TRUE(a[0] == "two");
    EXPECT_TRUE(a[1] == "one");
    a.clear();
    String* fresh = a.append(); // a default element, whatever the slot held before
    EXPECT_EQ(fresh->length(), 0);
    fresh->append("x");
    EXPECT_TRUE(a[0] == "x");
}

TEST(Array, Bytes) {
    // The first append needs 5 bytes and allocates 5 + 1000 = 1005; the second brings the count to
    // 11, which still fits, so the capacity stays at 1005.
    vel::ByteArray buf(0, 1000);
    buf.appendBytes("hello", 5);
    buf.appendBytes(" world", 6);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(buf.count())), "hello world");
    EXPECT_EQ(buf.capacity(), 1005);
    buf.setBytes("J", 1); // a longer count stays
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(buf.count())), "Jello world");
}

TEST(Array, FailedGrowthRaisesMemoryExceptionAndLeavesTheArray) {
    Array<std::int64_t> a;
    a.append(42);
    const std::int64_t* storage = a.data();
    // Byte sizes beyond 32 bits count as storage that cannot be obtained.
    EXPECT_THROW(a.reserve(INT_MAX / 4), vel::MemoryException);
    // A negative reserve is refused in the same way as an oversized one.
    EXPECT_THROW(a.reserve(-1), vel::MemoryException);
    EXPECT_THROW(a.setCount(INT_MAX / 2), vel::MemoryException);
    Array<char> bytes(0, 1000);
    EXPECT_THROW(bytes.setCount(INT_MAX - 10), vel::MemoryException); // count + increment overflows
    // After every failed growth the array still holds its one element in its original storage.
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(a.data(), storage);
    EXPECT_EQ(a[0], 42);
    Array<String> strings;
    EXPECT_THROW(strings.reserve(INT_MAX / 8), vel::MemoryException);
}

TEST(NameValueList, LookupIgnoresCase) {
    // A new list starts with a capacity of 8, and add returns the index of the new pair; names
    // that differ only in case are kept as separate pairs, and an empty or null name is refused
    // with -1.
    vel::NameValueList list;
    EXPECT_EQ(list.capacity(), 8);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.add("Content-Length", "12"), 0);
    EXPECT_EQ(list.add("Host", "h"), 1);
    EXPECT_EQ(list.add("content-length", "13"), 2);
    EXPECT_EQ(list.add("", "x"), -1);
    EXPECT_EQ(list.add(nullptr, "x"), -1);
    EXPECT_EQ(list.count(), 3);

    // The second argument to indexOf is the starting index, so starting at 1 skips pair 0 and
    // finds the matching pair at 2.
    EXPECT_EQ(list.indexOf("content-length"), 0);
    EXPECT_EQ(list.indexOf("CONTENT-LENGTH", 1), 2);
    EXPECT_EQ(list.indexOf("missing"), -1);
    EXPECT_EQ(list.indexOf(""), -1);

    EXPECT_TRUE(list.get("HOST").value == "h");
    // get on a name that is not present appends a pair with that name and an empty value, which
    // takes the count from 3 to 4.
    vel::NameValuePair& added = list.get("Cookie");
    EXPECT_TRUE(added.name == "Cookie");
    EXPECT_EQ(added.value.length(), 0);
    EXPECT_EQ(list.count(), 4);

    // remove deletes only the first match, at index 0, so the "content-length" pair that was at 2
    // moves down to 1.
    EXPECT_TRUE(list.remove("CONTENT-length"));
    EXPECT_TRUE(list[0].name == "Host");
    EXPECT_TRUE(list[1].value == "13");
    EXPECT_FALSE(list.remove("nope"));
    EXPECT_FALSE(list.remove(""));
    EXPECT_FALSE(list.remove(nullptr));

    // Twenty more adds of the same name are all kept, because add does not merge duplicates.
    for (int i = 0; i < 20; ++i)
        list.add("n", "v");
    EXPECT_EQ(list.count(), 23);
    EXPECT_EQ(list.capacity(), 30); // 8, then steps of 10

    // Cleared slots keep their old pairs; a new pair must not inherit any of it.
    list.clear();
    EXPECT_EQ(list.add("Connection", ""), 0);
    EXPECT_TRUE(list[0].name == "Connection");
    EXPECT_EQ(list[0].value.length(), 0);
}

TEST(StringSet, AddFindAndClear) {
    vel::StringSet set;
    // add returns false for a key that is already present. Unlike NameValueList, lookup is
    // case-sensitive, and the empty string is accepted as a key.
    EXPECT_TRUE(set.add("location"));
    EXPECT_FALSE(set.add(String("location")));
    EXPECT_EQ(set.count(), 1);
    EXPECT_TRUE(set.contains("location"));
    EXPECT_FALSE(set.contains("Location"));
    ASSERT_NE(set.find("location"), nullptr);
    EXPECT_TRUE(set.find("location")->key == "location");
    EXPECT_EQ(set.find("other"), nullptr);
    EXPECT_TRUE(set.add(""));
    EXPECT_EQ(set.count(), 2);
    // After clear the set is empty, and the same key can be added again.
    set.clear();
    EXPECT_EQ(set.count(), 0);
    EXPECT_FALSE(set.contains("location"));
    EXPECT_TRUE(set.add("location"));
}

// Uses the first byte, read as unsigned, as the hash, and 0 for an empty string, so the test
// decides which chain each key falls into.
int firstByte(const String& s) {
    return s.length() ? static_cast<unsigned char>(s[0]) : 0;
}

TEST(StringSet, IterationOrderIsChainThenNewestFirst) {
    vel::Set<String> set;
    set.init(&firstByte, 4);
    // 'a' = 97 and 'e' = 101 share chain 1, 'c' = 99 is chain 3, 'd' = 100 chain 0.
    for (const char* k : {"a1", "c1", "e1", "a2", "d1"})
        set.add(k);
    std::vector<std::string> order;
    for (const String& k : set)
        order.emplace_back(k.c_str());
    // Chains are visited from 0 upward, and within a chain the newest key comes first: d1 from
    // chain 0, then a2, e1, a1 from chain 1, then c1 from chain 3.
    EXPECT_EQ(order, (std::vector<std::string>{"d1", "a2", "e1", "a1", "c1"}));

    vel::StringSet strings;
    for (const char* k : {"a", "b", "c"})
        strings.add(k);
    order.clear();
    // The cursor form walks the set with atEnd and key instead of a range-for.
    for (auto c = strings.begin(); !c.atEnd(); ++c)
        order.emplace_back(c.key().c_str());
    // hash("a") % 17 = 12, "b" 13, "c" 14.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

    vel::StringSet empty;
    EXPECT_TRUE(empty.begin().atEnd());
}

// Returns INT_MIN for every key, so the chain index must still fall inside 0..16 for a negative
// hash; the add and the lookup both succeed.
int negativeHash(const String&) {
    return INT_MIN;
}

TEST(StringSet, NegativeHashStillPicksAChain) {
    vel::Set<String> set;
    set.init(&negativeHash, 17);
    EXPECT_TRUE(set.add("x"));
    EXPECT_TRUE(set.contains("x"));
}

} // namespace
