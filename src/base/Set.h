// SPDX-License-Identifier: MIT
#pragma once

#include "base/Exceptions.h"

#include <cstddef>
#include <new>

namespace vel {

// Chained hash set. init() must run once before use. Iteration visits chain 0 to
// bucketCount - 1, and within a chain the most recently added key first.
template <typename T> class Set {
public:
    using HashFunction = int (*)(const T&);

    // Each chain is singly linked and owns its nodes; add() pushes at the head, which gives the
    // newest-first order within a chain.
    struct Node {
        Node* next;
        T key;
    };

    // Cursor over the set: (chain index, node). Invalidated by add() and clear().
    class Cursor {
    public:
        // end() sits at bucket m_bucketCount with a null node, so a cursor that has run past the
        // last chain compares equal to it.
        bool atEnd() const { return m_bucket >= m_set->m_bucketCount; }
        const T& key() const { return m_node->key; }
        const T& operator*() const { return m_node->key; }
        // Precondition: not atEnd(), since m_node is dereferenced.
        Cursor& operator++() {
            m_node = m_node->next;
            settle();
            return *this;
        }
        bool operator!=(const Cursor& o) const { return m_bucket != o.m_bucket || m_node != o.m_node; }
        bool operator==(const Cursor& o) const { return !(*this != o); }

    private:
        friend class Set;
        Cursor(const Set* set, int bucket, Node* node) : m_set(set), m_bucket(bucket), m_node(node) {
            settle();
        }
        // While the node is null, moves to the head of the next chain; it stops on a non-empty
        // chain or at bucket == m_bucketCount with a null node, the end position.
        void settle() {
            while (!m_node && m_bucket < m_set->m_bucketCount) {
                if (++m_bucket < m_set->m_bucketCount)
                    m_node = m_set->m_buckets[m_bucket];
            }
        }

        const Set* m_set;
        int m_bucket;
        Node* m_node;
    };

    Set() = default;
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set() { release(); }

    void init(HashFunction hashFunction, int bucketCount) {
        if (bucketCount <= 0)
            bucketCount = 1;
        // The trailing () zeroes every head, so all chains start empty; allocating before
        // release() leaves the old contents in place if this throws.
        Node** heads = new (std::nothrow) Node*[static_cast<std::size_t>(bucketCount)]();
        if (!heads)
            throw MemoryException();
        release();
        m_buckets = heads;
        m_bucketCount = bucketCount;
        m_hashFunction = hashFunction;
        m_count = 0;
    }

    int count() const { return m_count; }
    int bucketCount() const { return m_bucketCount; }

    // Null before init() has run, since there are no chains to search.
    Node* find(const T& key) const {
        if (!m_buckets)
            return nullptr;
        for (Node* n = m_buckets[indexFor(key)]; n; n = n->next) {
            if (n->key == key)
                return n;
        }
        return nullptr;
    }

    bool contains(const T& key) const { return find(key) != nullptr; }

    // False for a key already present, and also before init().
    bool add(const T& key) {
        if (!m_buckets || find(key))
            return false;
        int i = indexFor(key);
        // The new node links to the current head, so it goes in front of its chain.
        Node* node = new (std::nothrow) Node{m_buckets[i], key};
        if (!node)
            throw MemoryException();
        m_buckets[i] = node;
        ++m_count;
        return true;
    }

    void clear() {
        for (int i = 0; i < m_bucketCount; ++i) {
            Node* n = m_buckets[i];
            while (n) {
                Node* next = n->next;
                delete n;
                n = next;
            }
            m_buckets[i] = nullptr;
        }
        m_count = 0;
    }

    Cursor begin() const {
        if (!m_buckets)
            return end();
        return Cursor(this, 0, m_buckets[0]);
    }
    Cursor end() const { return Cursor(this, m_bucketCount, nullptr); }

protected:
    // Leaves the set as it was before init(): add() then returns false until init() runs again.
    void release() {
        if (!m_buckets)
            return;
        clear();
        delete[] m_buckets;
        m_buckets = nullptr;
        m_bucketCount = 0;
    }

private:
    int indexFor(const T& key) const {
        // In C++ the remainder of a negative hash is negative: with 5 buckets, -7 % 5 is -2, and
        // adding 5 gives chain 3.
        int h = m_hashFunction(key) % m_bucketCount;
        return h < 0 ? h + m_bucketCount : h;
    }

    int m_bucketCount = 0;
    int m_count = 0;
    Node** m_buckets = nullptr;
    HashFunction m_hashFunction = nullptr;
};

} // namespace vel
