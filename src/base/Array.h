// SPDX-License-Identifier: MIT
#pragma once

#include "base/BlockCache.h"
#include "base/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vel {

// Growable array of values. Growth is under the owner's control: when the count must
// exceed the capacity, the storage grows to the new count plus growBy elements.
// Storage of class types is constructed as a whole; elements beyond count stay
// constructed and keep their contents. Pointer elements are never owned.
template <typename T> class Array {
public:
    // T may itself be a pointer; the size of that pointer is what is meant.
    static constexpr std::size_t elementSize = sizeof(T); // NOLINT(bugprone-sizeof-expression)

    Array() = default;
    Array(int initialCount, int growBy) : m_growBy(growBy) { setCount(initialCount); }
    Array(const Array& other) : m_growBy(other.m_growBy) { *this = other; }
    Array(Array&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)),
          m_count(std::exchange(other.m_count, 0)), m_growBy(other.m_growBy) {}
    ~Array() { free(); }

    Array& operator=(const Array& other) {
        if (this == &other)
            return *this;
        writeAt(0, other.m_data, other.m_count);
        m_count = other.m_count;
        return *this;
    }

    Array& operator=(Array&& other) noexcept {
        if (this != &other) {
            free();
            m_data = std::exchange(other.m_data, nullptr);
            m_capacity = std::exchange(other.m_capacity, 0);
            m_count = std::exchange(other.m_count, 0);
            m_growBy = other.m_growBy;
        }
        return *this;
    }

    int count() const { return m_count; }
    int capacity() const { return m_capacity; }
    int growBy() const { return m_growBy; }
    void setGrowBy(int n) { m_growBy = n < 0 ? 0 : n; }

    T& operator[](int i) { return m_data[i]; }
    const T& operator[](int i) const { return m_data[i]; }
    T* data() { return m_data; }
    const T* data() const { return m_data; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

    // Shrinking keeps the storage.
    void setCount(int n) {
        if (n < 0)
            n = 0;
        if (n > m_capacity) {
            long long want = static_cast<long long>(n) + m_growBy;
            if (want > INT32_MAX)
                throw MemoryException();
            reserve(static_cast<int>(want));
        }
        m_count = n;
    }

    // Resizes the storage to exactly n elements (0 frees it). Throws MemoryException
    // and leaves the array unchanged when the storage cannot be obtained.
    void reserve(int n) {
        if (n == 0) {
            free();
            return;
        }
        if (n < 0 ||
            static_cast<unsigned long long>(n) * elementSize > static_cast<unsigned long long>(INT32_MAX))
            throw MemoryException();
        T* fresh = newStorage(n);
        if (!fresh)
            throw MemoryException();
        int keep = m_count < n ? m_count : n;
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (keep > 0)
                std::memcpy(static_cast<void*>(fresh), m_data, static_cast<std::size_t>(keep) * elementSize);
        } else {
            for (int i = 0; i < keep; ++i)
                fresh[i] = std::move(m_data[i]);
        }
        freeStorage();
        m_data = fresh;
        m_capacity = n;
        if (m_count > m_capacity)
            m_count = m_capacity;
    }

    void append(const T& x) {
        if (m_count < m_capacity) {
            m_data[m_count++] = x;
            return;
        }
        // x may live inside the storage that setCount replaces.
        T copy(x);
        setCount(m_count + 1);
        m_data[m_count - 1] = std::move(copy);
    }

    // Appends a default element and returns it for the caller to fill.
    T* append() {
        setCount(m_count + 1);
        T* p = &m_data[m_count - 1];
        *p = T();
        return p;
    }

    void writeAt(int pos, const T* src, int n) {
        if (!src || n <= 0 || pos < 0)
            return;
        long long end = static_cast<long long>(pos) + n;
        if (end > INT32_MAX)
            throw MemoryException();
        if (end > m_count) {
            if (end > m_capacity && src >= m_data && src < m_data + m_capacity) {
                // Source lies in our own storage, which is about to be replaced.
                Array tmp;
                tmp.writeAt(0, src, n);
                writeAt(pos, tmp.m_data, n);
                return;
            }
            setCount(static_cast<int>(end));
        }
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memmove(static_cast<void*>(m_data + pos), src, static_cast<std::size_t>(n) * elementSize);
        } else {
            for (int i = 0; i < n; ++i)
                m_data[pos + i] = src[i];
        }
    }

    void removeAt(int pos, int n = 1) {
        if (pos < 0 || pos >= m_count || n <= 0)
            return;
        if (n > m_count - pos)
            n = m_count - pos;
        for (int i = pos + n; i < m_count; ++i)
            m_data[i - n] = std::move(m_data[i]);
        m_count -= n;
    }

    void clear() { m_count = 0; }

    void free() {
        freeStorage();
        m_data = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    // Byte arrays only.
    void appendBytes(const char* p, int n) requires(elementSize == 1 && std::is_trivially_copyable_v<T>) {
        writeAt(m_count, reinterpret_cast<const T*>(p), n);
    }

    void setBytes(const char* p, int n) requires(elementSize == 1 && std::is_trivially_copyable_v<T>) {
        writeAt(0, reinterpret_cast<const T*>(p), n);
    }

private:
    // Storage comes from the thread's block cache: the header lists and child lists that
    // every exchange builds and drops do not go to the heap each time. Class types are
    // constructed in it element by element.
    static T* newStorage(int n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                      "blocks are aligned as operator new aligns");
        std::size_t count = static_cast<std::size_t>(n);
        T* storage = static_cast<T*>(blocks::tryAllocate(count * elementSize));
        if constexpr (!std::is_trivial_v<T>) {
            if (storage) {
                std::size_t built = 0;
                try {
                    for (; built < count; ++built)
                        new (storage + built) T();
                } catch (...) {
                    destroy(storage, built);
                    blocks::release(storage, count * elementSize);
                    throw;
                }
            }
        }
        return storage;
    }

    static void destroy(T* storage, std::size_t count) {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            while (count > 0)
                storage[--count].~T();
        }
    }

    void freeStorage() {
        if (!m_data)
            return;
        destroy(m_data, static_cast<std::size_t>(m_capacity));
        blocks::release(m_data, static_cast<std::size_t>(m_capacity) * elementSize);
    }

    T* m_data = nullptr;
    int m_capacity = 0;
    int m_count = 0;
    int m_growBy = 0;
};

using ByteArray = Array<char>;

} // namespace vel
