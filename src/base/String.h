// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"

#include <cstdarg>

namespace vel {

class NameValueList;

// 8-bit, NUL-terminated text with an explicit length. Bytes only: no encoding, no
// locale; case and white space are ASCII. The buffer is owned exclusively, never
// shrunk, and freed only with the object. Assignments allocate exactly, appends
// double (capacity 2 x new length).
class String {
public:
    String() = default;
    String(const char* s); // implicit: literals convert where a String is expected
    String(const char* s, int n);
    String(const String& other);
    String(String&& other) noexcept;
    ~String();

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* s) { return assign(s, -1); }
    // n < 0: up to the NUL. A null s or n == 0 clears.
    String& assign(const char* s, int n = -1);

    // May be null for a string that never held anything; c_str() never is.
    const char* data() const { return m_data; }
    char* data() { return m_data; }
    const char* c_str() const { return m_data ? m_data : ""; }
    int length() const { return m_length; }
    int capacity() const { return m_capacity; }
    bool isEmpty() const { return m_length == 0; }
    char operator[](int i) const { return m_data[i]; }
    char& operator[](int i) { return m_data[i]; }

    void clear();
    void reserve(int n);
    // Truncates, or pads with spaces.
    void setLength(int n);

    String& append(char c);
    String& append(const char* s, int n = -1);
    String& append(const String& s, int maxLen = -1);

    // Equality stops at the first NUL on either side (strcmp); an empty string equals
    // a null pointer and "".
    bool operator==(const String& other) const { return operator==(other.m_data); }
    bool operator==(const char* s) const;
    bool operator!=(const String& other) const { return !operator==(other.m_data); }
    bool operator!=(const char* s) const { return !operator==(s); }

    bool startsWith(const String& prefix) const { return startsWith(prefix.m_data, prefix.m_length); }
    bool startsWith(const char* prefix) const;
    bool endsWith(const String& suffix) const { return endsWith(suffix.m_data, suffix.m_length); }
    bool endsWith(const char* suffix) const;

    int indexOf(char c, int from = 0) const;
    int indexOf(const char* s, int from = 0) const;
    int indexOfAny(const char* set, int from = 0) const;
    int lastIndexOf(char c) const;

    void remove(int pos, int n);
    void replaceAll(const char* what, const char* with);
    // Strips bytes <= 32 from both ends.
    String& trim();
    String& toLowerCase();
    String& toUpperCase();

    // count < 0: to the end.
    String substring(int from, int count = -1) const;
    void split(char sep, Array<String>& out, bool trimPieces = false) const;
    // Pairs with an empty name are dropped; quotes are kept.
    void parsePairs(char pairSep, char nameValueSep, NameValueList& out, bool trimParts = false) const;

private:
    friend String& vformat(String& out, const char* fmt, va_list ap);

    bool startsWith(const char* prefix, int n) const;
    bool endsWith(const char* suffix, int n) const;
    void realloc(int newCapacity);

    char* m_data = nullptr;
    int m_length = 0;
    int m_capacity = 0;
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const String& a, char b);
String operator+(const char* a, const String& b);
String operator+(char a, const String& b);

String& format(String& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
String& vformat(String& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
String fromInt(int v);
// atoi semantics; 0 for null or empty.
int toInt(const char* s);
inline int toInt(const String& s) {
    return toInt(s.data());
}
// "yes", "true" or "1", any case.
bool parseBool(const char* s);
inline bool parseBool(const String& s) {
    return parseBool(s.data());
}
// Byte-wise equality with ASCII letters compared without case (as comparing
// lower-cased copies would); null reads as "".
bool equalsIgnoreCase(const char* a, const char* b);
// Non-negative; the hash of StringSet.
int hash(const String& s);

} // namespace vel
