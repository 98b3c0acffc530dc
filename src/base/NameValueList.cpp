// SPDX-License-Identifier: MIT
#include "base/NameValueList.h"

namespace vel {

NameValueList::NameValueList() : Array<NameValuePair>(0, 10) {
    reserve(8);
}

int NameValueList::indexOf(const char* name, int from) const {
    if (!name || !*name)
        return -1;
    if (from < 0)
        from = 0;
    // Most names differ in their first letter, which one bit test finds (bytes that differ
    // in case alone agree once bit 0x20 is set): it spares the full comparison.
    const int first = *name | 0x20;
    for (int i = from; i < count(); ++i) {
        const char* candidate = (*this)[i].name.c_str();
        if ((*candidate | 0x20) == first && equalsIgnoreCase(candidate, name))
            return i;
    }
    return -1;
}

int NameValueList::add(const char* name, const char* value) {
    if (!name || !*name)
        return -1;
    // Both fields are written, so the slot needs no reset to a default pair first.
    setCount(count() + 1);
    NameValuePair& p = (*this)[count() - 1];
    p.name = name;
    p.value = value;
    return count() - 1;
}

NameValuePair& NameValueList::get(const char* name) {
    int i = indexOf(name);
    if (i < 0) {
        NameValuePair* p = Array<NameValuePair>::append();
        p->name = name;
        return *p;
    }
    return (*this)[i];
}

bool NameValueList::remove(const char* name) {
    int i = indexOf(name);
    if (i < 0)
        return false;
    removeAt(i);
    return true;
}

} // namespace vel
