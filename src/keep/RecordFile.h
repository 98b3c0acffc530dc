// SPDX-License-Identifier: MIT
#pragma once

#include "keep/AtomicFile.h"
#include "keep/KeepError.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vel {

// The one way the records beside the saved set are read and changed: the whole file read and
// parsed; a change made under the lock on the freshly read entries and written back whole.
// `Format` gives `maxFileBytes`, `read(text, entries, error)` and `write(entries)`.
template <class Format, class Entry>
class RecordFile {
public:
    // What a change does with a file that exists but does not read as a record.
    enum class Unreadable {
        fail,    // reported, never overwritten (it may hold what nothing else can rebuild)
        replace, // counts as empty and is replaced
    };

    explicit RecordFile(const std::string& path) : path_(path) {}

    // A missing file is an empty record. On failure `out` is empty and the error names the file.
    KeepError load(std::vector<Entry>& out) const {
        out.clear();
        std::string source;
        bool exists = false;
        if (KeepError e = AtomicFile::readRecord(path_, Format::maxFileBytes, source, exists))
            return e;
        std::string error;
        if (exists && !Format::read(source, out, error)) {
            out.clear();
            return KeepError{0, path_ + ": " + error};
        }
        return {};
    }

    // Folders made, lock taken, the record read, `change` applied and, when it returns true,
    // the record replaced. `now` is the record as the file holds it afterwards.
    KeepError update(const std::function<bool(std::vector<Entry>&)>& change, Unreadable unreadable,
                     std::vector<Entry>& now) const {
        now.clear();
        if (KeepError e = AtomicFile::makeFolders(AtomicFile::folderOf(path_)))
            return e;
        AtomicFile::Lock lock(path_);
        if (lock.error())
            return lock.error();
        std::vector<Entry> entries;
        if (KeepError e = load(entries); e && unreadable == Unreadable::fail)
            return e;
        now = entries;
        if (!change(entries))
            return {};
        if (KeepError e = AtomicFile::replace(path_, Format::write(entries), 0600))
            return e;
        now = std::move(entries);
        return {};
    }

private:
    std::string path_;
};

} // namespace vel
