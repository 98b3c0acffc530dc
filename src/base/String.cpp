// SPDX-License-Identifier: MIT
#include "base/String.h"

#include "base/BlockCache.h"
#include "base/NameValueList.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vel {

namespace {

// One below INT_MAX, so capacity + 1, the buffer size, still fits in an int.
constexpr int MaxLength = INT_MAX - 1;

// Takes the length as a 64-bit value, so a sum that overflows an int is caught before narrowing;
// lengths that are too long throw std::bad_alloc.
int checkedLength(long long n) {
    if (n > MaxLength)
        throw std::bad_alloc();
    return static_cast<int>(n);
}

// Buffers hold capacity + 1 bytes; short ones come from the thread's block cache.
char* newBuffer(int capacity) {
    return static_cast<char*>(blocks::allocate(static_cast<std::size_t>(capacity) + 1));
}

void freeBuffer(char* buffer, int capacity) {
    blocks::release(buffer, static_cast<std::size_t>(capacity) + 1);
}

// Capacity for appends: twice the new length, as far as an int allows.
int grownCapacity(int newLength) {
    // Example: a new length of 10 gives capacity 20; above MaxLength / 2, doubling would overflow,
    // so the capacity stops at MaxLength.
    return newLength > MaxLength / 2 ? MaxLength : newLength * 2;
}

// Compared unsigned, so bytes 128 to 255 are never white space.
bool isSpace(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

// Null or "" leaves the string without a buffer, so data() stays null.
String::String(const char* s) {
    if (s && *s)
        assign(s, -1);
}

String::String(const char* s, int n) {
    assign(s, n);
}

// Copies only the length, so the copy's capacity equals other's length, not other's capacity.
String::String(const String& other) {
    if (other.m_length > 0)
        assign(other.m_data, other.m_length);
}

// The source is left with no buffer, like a default-constructed String.
String::String(String&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_length(std::exchange(other.m_length, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

String::~String() {
    freeBuffer(m_data, m_capacity);
}

String& String::operator=(const String& other) {
    if (this == &other)
        return *this;
    if (other.m_length == 0) {
        clear();
        return *this;
    }
    return assign(other.m_data, other.m_length);
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        // Swapping keeps both buffers alive; the source ends up empty.
        std::swap(m_data, other.m_data);
        std::swap(m_length, other.m_length);
        std::swap(m_capacity, other.m_capacity);
        // Empties the old buffer that other now holds; that buffer is freed when other is
        // destroyed.
        other.clear();
    }
    return *this;
}

String& String::assign(const char* s, int n) {
    if (s && n < 0)
        n = checkedLength(static_cast<long long>(std::strlen(s)));
    if (!s || n <= 0) {
        clear();
        return *this;
    }
    // A larger buffer gets exactly n bytes of capacity. When the text fits, memmove copes with s
    // overlapping the current text, as in s.assign(s.data() + 2).
    if (n > m_capacity) {
        // Allocate first: s may point into the current buffer.
        char* fresh = newBuffer(n);
        std::memcpy(fresh, s, static_cast<std::size_t>(n));
        freeBuffer(m_data, m_capacity);
        m_data = fresh;
        m_capacity = n;
    } else {
        std::memmove(m_data, s, static_cast<std::size_t>(n));
    }
    m_length = n;
    m_data[n] = '\0';
    return *this;
}

// Copies length + 1 bytes, NUL included, so newCapacity must be at least m_length; a string that
// never had a buffer gets an empty, terminated one.
void String::realloc(int newCapacity) {
    char* fresh = newBuffer(newCapacity);
    if (m_data)
        std::memcpy(fresh, m_data, static_cast<std::size_t>(m_length) + 1);
    else
        fresh[0] = '\0';
    freeBuffer(m_data, m_capacity);
    m_data = fresh;
    m_capacity = newCapacity;
}

// The buffer and capacity are kept; only the length drops to 0.
void String::clear() {
    m_length = 0;
    if (m_data)
        m_data[0] = '\0';
}

// Never shrinks, and the new capacity is exactly n, not doubled.
void String::reserve(int n) {
    if (n > m_capacity)
        realloc(checkedLength(n));
}

// Example: going from length 3 to 6 writes three spaces, while going from 6 to 3 only moves the
// NUL.
void String::setLength(int n) {
    if (n == m_length)
        return;
    if (n <= 0) {
        clear();
        return;
    }
    if (n > m_length) {
        reserve(n);
        std::memset(m_data + m_length, ' ', static_cast<std::size_t>(n - m_length));
    }
    m_length = n;
    m_data[n] = '\0';
}

// Example: appending to a 5-byte string of capacity 5 gives length 6 and capacity 12. An appended
// NUL counts in the length, so length() and strlen() then differ.
String& String::append(char c) {
    int newLength = checkedLength(static_cast<long long>(m_length) + 1);
    if (newLength > m_capacity)
        realloc(grownCapacity(newLength));
    m_data[m_length] = c;
    m_length = newLength;
    m_data[m_length] = '\0';
    return *this;
}

// A null s or n == 0 adds nothing and allocates nothing; n < 0 reads s up to its NUL.
String& String::append(const char* s, int n) {
    if (!s || n == 0)
        return *this;
    if (n < 0)
        n = checkedLength(static_cast<long long>(std::strlen(s)));
    int newLength = checkedLength(static_cast<long long>(m_length) + n);
    if (!m_data || newLength > m_capacity) {
        // s may point into the buffer that is about to be replaced.
        bool inside = m_data && s >= m_data && s <= m_data + m_capacity;
        // Rebasing s on the new buffer keeps a self-append valid, as in s.append(s.data()), which
        // doubles the text.
        std::ptrdiff_t offset = inside ? s - m_data : 0;
        realloc(grownCapacity(newLength));
        if (inside)
            s = m_data + offset;
    }
    // memmove rather than memcpy, because a source inside the buffer may overlap the destination.
    std::memmove(m_data + m_length, s, static_cast<std::size_t>(n));
    m_length = newLength;
    m_data[m_length] = '\0';
    return *this;
}

// A negative maxLen, or one beyond s's length, takes all of s.
String& String::append(const String& s, int maxLen) {
    int n = s.m_length;
    if (maxLen >= 0 && maxLen < n)
        n = maxLen;
    return append(s.m_data, n);
}

bool String::operator==(const char* s) const {
    if (!s)
        return m_length == 0;
    if (m_length == 0)
        return s[0] == '\0';
    return std::strcmp(m_data, s) == 0;
}

bool String::startsWith(const char* prefix) const {
    return startsWith(prefix, prefix ? checkedLength(static_cast<long long>(std::strlen(prefix))) : 0);
}

// An empty or null prefix matches any string. memcmp compares n bytes, so unlike ==, bytes past an
// embedded NUL count.
bool String::startsWith(const char* prefix, int n) const {
    if (!prefix || n == 0)
        return true;
    if (n > m_length)
        return false;
    return std::memcmp(m_data, prefix, static_cast<std::size_t>(n)) == 0;
}

bool String::endsWith(const char* suffix) const {
    return endsWith(suffix, suffix ? checkedLength(static_cast<long long>(std::strlen(suffix))) : 0);
}

bool String::endsWith(const char* suffix, int n) const {
    if (!suffix || n == 0)
        return true;
    if (n > m_length)
        return false;
    // Example: "file.txt" ends with "txt" when bytes 5 to 7 match, since 8 - 3 = 5.
    return std::memcmp(m_data + m_length - n, suffix, static_cast<std::size_t>(n)) == 0;
}

// A negative from starts at 0; a from at or past the end gives -1.
int String::indexOf(char c, int from) const {
    if (from < 0)
        from = 0;
    if (m_length == 0 || from >= m_length)
        return -1;
    const void* p = std::memchr(m_data + from, c, static_cast<std::size_t>(m_length - from));
    return p ? static_cast<int>(static_cast<const char*>(p) - m_data) : -1;
}

int String::indexOf(const char* s, int from) const {
    if (from < 0)
        from = 0;
    if (!s || !*s || m_length == 0 || from >= m_length)
        return -1;
    // Searches by this string's length, so the search sees past embedded NULs here, while s itself
    // ends at its first NUL.
    const void* p = ::memmem(m_data + from, static_cast<std::size_t>(m_length - from), s, std::strlen(s));
    return p ? static_cast<int>(static_cast<const char*>(p) - m_data) : -1;
}

int String::indexOfAny(const char* set, int from) const {
    if (from < 0)
        from = 0;
    if (!set || !*set || from >= m_length)
        return -1;
    // A table indexed by byte value makes each test one lookup; the set ends at its NUL, so NUL
    // itself can never be searched for.
    bool member[256] = {};
    for (const char* p = set; *p; ++p)
        member[static_cast<unsigned char>(*p)] = true;
    for (int i = from; i < m_length; ++i) {
        if (member[static_cast<unsigned char>(m_data[i])])
            return i;
    }
    return -1;
}

int String::lastIndexOf(char c) const {
    if (m_length == 0)
        return -1;
    const void* p = ::memrchr(m_data, c, static_cast<std::size_t>(m_length));
    return p ? static_cast<int>(static_cast<const char*>(p) - m_data) : -1;
}

// Example: on "abcdef", remove(2, 2) gives "abef" and remove(2, 10) gives "ab"; a negative n also
// truncates at pos.
void String::remove(int pos, int n) {
    if (m_length == 0 || pos < 0 || pos > m_length)
        return;
    if (n < 0 || static_cast<long long>(pos) + n >= m_length) {
        m_length = pos;
    } else {
        std::memmove(m_data + pos, m_data + pos + n, static_cast<std::size_t>(m_length - pos - n));
        m_length -= n;
    }
    m_data[m_length] = '\0';
}

void String::replaceAll(const char* what, const char* with) {
    // Most texts hold nothing to replace: no copies for them.
    if (!what || !*what || m_length == 0 || indexOf(what, 0) < 0)
        return;
    // Either argument may point into this string; work from copies.
    String whatCopy(what);
    String withCopy(with);
    const int whatLen = whatCopy.m_length;
    const int withLen = withCopy.m_length;
    const char* withData = withCopy.c_str();

    // The first pass counts matches that do not overlap, resuming after each one: "aa" occurs
    // twice in "aaaa". The new length is summed in 64 bits.
    long long newLength = m_length;
    int matches = 0;
    for (int i = indexOf(whatCopy.m_data, 0); i >= 0; i = indexOf(whatCopy.m_data, i + whatLen)) {
        ++matches;
        newLength += withLen - whatLen;
    }
    if (matches == 0)
        return;
    // Throws before anything has been changed when the result would be too long.
    int target = checkedLength(newLength);

    // Example: replacing "ab" with "x" in "abcab" writes "x", moves "c" left, writes "x" again,
    // and gives "xcx" with length 5 + 2 × (1 - 2) = 3.
    if (target <= m_length) {
        // Never longer: write over the text from the left; the write position never
        // overtakes the read position.
        int read = 0, write = 0;
        for (int i = indexOf(whatCopy.m_data, 0); i >= 0; i = indexOf(whatCopy.m_data, read)) {
            std::memmove(m_data + write, m_data + read, static_cast<std::size_t>(i - read));
            write += i - read;
            std::memcpy(m_data + write, withData, static_cast<std::size_t>(withLen));
            write += withLen;
            read = i + whatLen;
        }
        std::memmove(m_data + write, m_data + read, static_cast<std::size_t>(m_length - read));
        m_length = target;
        m_data[m_length] = '\0';
        return;
    }

    // Capacity doubles only when the result no longer fits. A fresh buffer is taken either way,
    // because the old text is the source of the copy.
    int newCapacity = target > m_capacity ? grownCapacity(target) : m_capacity;
    char* fresh = newBuffer(newCapacity);
    int read = 0, write = 0;
    for (int i = indexOf(whatCopy.m_data, 0); i >= 0; i = indexOf(whatCopy.m_data, read)) {
        std::memcpy(fresh + write, m_data + read, static_cast<std::size_t>(i - read));
        write += i - read;
        std::memcpy(fresh + write, withData, static_cast<std::size_t>(withLen));
        write += withLen;
        read = i + whatLen;
    }
    std::memcpy(fresh + write, m_data + read, static_cast<std::size_t>(m_length - read));
    fresh[target] = '\0';
    // The old buffer is freed only after the last byte has been copied out of it.
    freeBuffer(m_data, m_capacity);
    m_data = fresh;
    m_capacity = newCapacity;
    m_length = target;
}

// Example: "  ab \n" has its end moved from 6 to 4 and its start from 0 to 2, which leaves "ab".
String& String::trim() {
    if (m_length == 0)
        return *this;
    int end = m_length;
    while (end > 0 && isSpace(m_data[end - 1]))
        --end;
    int start = 0;
    while (start < end && isSpace(m_data[start]))
        ++start;
    if (start > 0)
        std::memmove(m_data, m_data + start, static_cast<std::size_t>(end - start));
    m_length = end - start;
    m_data[m_length] = '\0';
    return *this;
}

// ASCII only: bytes 128 to 255 stay as they are.
String& String::toLowerCase() {
    for (int i = 0; i < m_length; ++i)
        m_data[i] = lowerAscii(m_data[i]);
    return *this;
}

String& String::toUpperCase() {
    for (int i = 0; i < m_length; ++i) {
        if (m_data[i] >= 'a' && m_data[i] <= 'z')
            m_data[i] = static_cast<char>(m_data[i] - 'a' + 'A');
    }
    return *this;
}

// A from past the end gives an empty string; "hello".substring(1, 3) gives "ell".
String String::substring(int from, int count) const {
    if (from < 0)
        from = 0;
    if (from >= m_length)
        return String();
    int n = m_length - from;
    if (count >= 0 && count < n)
        n = count;
    return String(m_data + from, n);
}

void String::split(char sep, Array<String>& out, bool trimPieces) const {
    out.clear();
    if (m_length == 0)
        return;
    // Stops at the first NUL (strlen) rather than at the stored length. There is one piece more
    // than there are separators, empty ones included: "a,,b" gives "a", "" and "b".
    const int end = static_cast<int>(std::strlen(m_data));
    int pieces = 1;
    for (int i = 0; i < end; ++i) {
        if (m_data[i] == sep)
            ++pieces;
    }
    // One allocation instead of one per piece for arrays without a growth increment.
    if (pieces > out.capacity())
        out.reserve(pieces);
    int start = 0;
    // i == end closes the last piece, so a trailing separator yields an empty last piece.
    for (int i = 0; i <= end; ++i) {
        if (i == end || m_data[i] == sep) {
            String* piece = out.append();
            piece->assign(m_data + start, i - start);
            if (trimPieces)
                piece->trim();
            start = i + 1;
        }
    }
}

// Example: "a=1; b ;=x" with ';', '=' and trimming gives ("a", "1") and ("b", ""), and the pair
// with an empty name is dropped. A value runs from the first nameValueSep onward, so "a=b=c" gives
// the value "b=c".
void String::parsePairs(char pairSep, char nameValueSep, NameValueList& out, bool trimParts) const {
    out.clear();
    if (m_length == 0)
        return;
    // Equivalent to consuming a copy that ends with pairSep one part at a time.
    int parts = 1;
    for (int i = 0; i < m_length; ++i) {
        if (m_data[i] == pairSep)
            ++parts;
    }
    // parts is an upper bound, since pairs with empty names are dropped.
    if (parts > out.capacity())
        out.reserve(parts);
    int start = 0;
    while (start < m_length) {
        int end = indexOf(pairSep, start);
        if (end < 0)
            end = m_length;
        int sep = start;
        while (sep < end && m_data[sep] != nameValueSep)
            ++sep;
        NameValuePair pair;
        pair.name.assign(m_data + start, sep - start);
        if (sep < end)
            pair.value.assign(m_data + sep + 1, end - sep - 1);
        if (trimParts) {
            pair.name.trim();
            pair.value.trim();
        }
        if (!pair.name.isEmpty())
            out.append(pair);
        start = end + 1;
    }
}

String operator+(const String& a, const String& b) {
    String r;
    // Reserving the exact sum first means the appends never need the doubling growth.
    r.reserve(a.length() + b.length());
    r.append(a);
    r.append(b);
    return r;
}

String operator+(const String& a, const char* b) {
    String r;
    r.reserve(a.length() + (b ? static_cast<int>(std::strlen(b)) : 0));
    r.append(a);
    r.append(b);
    return r;
}

String operator+(const String& a, char b) {
    String r;
    r.reserve(a.length() + 1);
    r.append(a);
    r.append(b);
    return r;
}

String operator+(const char* a, const String& b) {
    String r;
    r.reserve((a ? static_cast<int>(std::strlen(a)) : 0) + b.length());
    r.append(a);
    r.append(b);
    return r;
}

String operator+(char a, const String& b) {
    String r;
    r.reserve(1 + b.length());
    r.append(a);
    r.append(b);
    return r;
}

String& vformat(String& out, const char* fmt, va_list ap) {
    if (!fmt || !*fmt) {
        out.clear();
        return out;
    }
    // The starting capacity is out's current one, or the format's length for a string without a
    // buffer; it is raised to n when the output is longer.
    int capacity = out.m_capacity;
    if (capacity == 0)
        capacity = checkedLength(static_cast<long long>(std::strlen(fmt)));

    // Formatting goes to a separate buffer first: out's own text may be one of the
    // arguments, and vsnprintf must not write over its input.
    char small[512];
    va_list args;
    // ap is copied for each pass, because a va_list can be walked only once.
    va_copy(args, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        // glibc reports only real output errors this way; retrying cannot help.
        out.clear();
        return out;
    }
    if (n > capacity)
        capacity = n;
    // Output that fits the 512-byte buffer with its NUL (n up to 511) is copied from it. Longer
    // output is formatted a second time, directly into a new buffer of capacity + 1 bytes.
    if (n < static_cast<int>(sizeof small)) {
        if (capacity > out.m_capacity)
            out.realloc(capacity);
        std::memcpy(out.m_data, small, static_cast<std::size_t>(n) + 1);
    } else {
        char* fresh = newBuffer(capacity);
        va_copy(args, ap);
        std::vsnprintf(fresh, static_cast<std::size_t>(capacity) + 1, fmt, args);
        va_end(args);
        // out's old buffer is freed only after the second pass, so arguments that point into it
        // stay readable while it runs.
        freeBuffer(out.m_data, out.m_capacity);
        out.m_data = fresh;
        out.m_capacity = capacity;
    }
    out.m_length = n;
    out.m_data[n] = '\0';
    return out;
}

String& format(String& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vformat(out, fmt, ap);
    va_end(ap);
    return out;
}

String fromInt(int v) {
    // As "%d" writes it, without the formatter: requests carry a number in most fields.
    char buf[12];
    char* p = buf + sizeof buf;
    // Negating in unsigned arithmetic gives INT_MIN its magnitude 2147483648, which an int
    // negation could not hold. The 12 bytes fit INT_MIN's 11 characters, written from the right.
    unsigned int magnitude = v < 0 ? 0U - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (v < 0)
        *--p = '-';
    return String(p, static_cast<int>(buf + sizeof buf - p));
}

int toInt(const char* s) {
    if (!s)
        return 0;
    // atoi in the C locale without its undefined behaviour on overflow: out-of-range
    // values saturate. Written out: replies carry a number in nearly every field.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    // Accumulation stops once v exceeds INT_MAX + 1, so a long run of digits cannot overflow; the
    // remaining digits are still consumed. Examples: "-2147483648" gives INT_MIN, "99999999999"
    // gives INT_MAX.
    constexpr long long beyond = static_cast<long long>(INT_MAX) + 1;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v <= beyond)
            v = v * 10 + (*s - '0');
    }
    if (negative)
        return v >= beyond ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

bool parseBool(const char* s) {
    // A null s reads as "" in equalsIgnoreCase, so it gives false.
    return equalsIgnoreCase(s, "yes") || equalsIgnoreCase(s, "true") || equalsIgnoreCase(s, "1");
}

bool equalsIgnoreCase(const char* a, const char* b) {
    if (!a)
        a = "";
    if (!b)
        b = "";
    // Equal bytes need no case folding; header and element names mostly match byte for byte.
    for (;; ++a, ++b) {
        if (*a == *b) {
            if (!*a)
                return true;
        } else if (lowerAscii(*a) != lowerAscii(*b)) {
            return false;
        }
    }
}

int hash(const String& s) {
    // 32-bit two's-complement arithmetic, done unsigned to stay defined.
    std::uint32_t h = 0;
    for (int i = 0; i < s.length(); ++i) {
        // Each byte is sign-extended, so bytes 128 to 255 add negative values. Whenever bit 31
        // ends up set, the value is negated to bring it back below 2^31.
        h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(s[i])));
        if (h & 0x80000000u)
            h = 0u - h;
    }
    // The absolute value of INT_MIN is not representable; it folds to 0.
    return static_cast<int>(h & 0x7fffffffu);
}

} // namespace vel
