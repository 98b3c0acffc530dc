// SPDX-License-Identifier: MIT
#include "keep/SavedMappings.h"

#include "base/ConfigPath.h"
#include "keep/AtomicFile.h"
#include "net/IpAddress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace vel {

using Json = nlohmann::ordered_json;

namespace {

// Every text of this file that people read, in one place.
const char* const texts[] = {
    "cannot read the saved mappings",                                                        // 0
    "not valid JSON",                                                                        // 1
    "not a saved set of mappings",                                                           // 2
    "cannot write the saved mappings",                                                       // 3
    "the top level must be an object",                                                       // 4
    "\"version\" must be a whole number",                                                    // 5
    "written by a later version of velmora (format %d; this one reads %d)",                  // 6
    "\"mappings\" must be an array",                                                         // 7
    "entry %d: must be an object",                                                           // 8
    "entry %d: \"%s\" must be %s",                                                           // 9
    "entries %d and %d are the same mapping (router, protocol, external port, remote host)", // 10
    "the file is larger than %lld bytes",                                                    // 11
    "no folder for the saved mappings (set HOME or XDG_CONFIG_HOME)",                        // 12
};
// The names follow the numbered order of `texts`; each value is an index into it, so both lists
// change together.
enum {
    textUnreadable,
    textSyntax,
    textInvalid,
    textUnwritable,
    textTopObject,
    textVersionNumber,
    textLaterVersion,
    textMappingsArray,
    textEntryObject,
    textEntryField,
    textDuplicate,
    textTooLarge,
    textNoFolder,
};

// snprintf truncates a longer result to 511 characters; the arguments must fit the conversions of
// the chosen text, for example textEntryField takes an int and two C strings.
template <typename... Args> std::string format(int text, Args... args) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, texts[text], args...);
    return buffer;
}

SavedMappingsProblem problem(SavedMappingsProblem::Kind kind, std::string message, int systemError = 0) {
    SavedMappingsProblem p;
    p.kind = kind;
    p.message = std::move(message);
    p.systemError = systemError;
    return p;
}

// Reads an optional member of an entry; false when it is there with the wrong type.
bool readText(const Json& entry, const char* name, std::string& out) {
    // An absent member leaves `out` as the caller set it, which is how fields get their defaults;
    // a member that is present but not a string fails, and JSON null counts as present.
    auto it = entry.find(name);
    if (it == entry.end())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// Same rule for numbers: absent keeps `out`, anything but an integer (a fraction such as 80.5, or
// a string) fails, and the bounds are inclusive, so a port of 0 or 65536 fails against 1 to 65535.
bool readInt(const Json& entry, const char* name, long long low, long long high, int& out) {
    auto it = entry.find(name);
    if (it == entry.end())
        return true;
    if (!it->is_number_integer())
        return false;
    // Unsigned values above the signed range read as negative and fail the bounds.
    long long v =
        it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX ? -1 : it->get<long long>();
    if (v < low || v > high)
        return false;
    // The cast keeps the value because every caller's bounds lie within int: 65535 for ports,
    // INT_MAX for the lease.
    out = static_cast<int>(v);
    return true;
}

const char* const knownEntryFields[] = {"router",       "protocol",     "externalPort",
                                        "internalPort", "internalHost", "description",
                                        "lease",        "remoteHost",   "enabled"};
const char* const knownRouterFields[] = {"udn", "friendlyName", "location"};

// Members this program does not read are set aside so toJson can write them back, in the order the
// file held them since the JSON type is ordered.
template <size_t N> Json unknownOf(const Json& object, const char* const (&known)[N]) {
    Json rest = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool isKnown = false;
        for (const char* k : known)
            isKnown = isKnown || it.key() == k;
        if (!isKnown)
            rest[it.key()] = it.value();
    }
    return rest;
}

// One entry; an empty result when it is valid, otherwise why not.
std::string readEntry(const Json& j, int number, SavedMapping& entry) {
    auto fieldError = [number](const char* field, const char* what) {
        return format(textEntryField, number, field, what);
    };
    if (!j.is_object())
        return format(textEntryObject, number);
    auto router = j.find("router");
    // The router object and a non-empty udn are required; its friendly name and location may be
    // absent and then stay empty.
    if (router == j.end() || !router->is_object())
        return fieldError("router", "an object with the router's \"udn\"");
    if (!readText(*router, "udn", entry.router.udn) || entry.router.udn.empty())
        return fieldError("router.udn", "the router's UDN, a text such as \"uuid:...\"");
    if (!readText(*router, "friendlyName", entry.router.friendlyName))
        return fieldError("router.friendlyName", "a text");
    if (!readText(*router, "location", entry.router.location))
        return fieldError("router.location", "a text");
    entry.routerUnknown = unknownOf(*router, knownRouterFields);

    PortMapping& m = entry.mapping;
    std::string protocol;
    // protocol is required: when absent the text stays empty and fails below. Upper-casing accepts
    // "tcp" or "Udp" as well.
    if (!readText(j, "protocol", protocol))
        return fieldError("protocol", "\"TCP\" or \"UDP\"");
    for (char& c : protocol)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (protocol == "TCP")
        m.protocol = PortMapping::tcp;
    else if (protocol == "UDP")
        m.protocol = PortMapping::udp;
    else
        return fieldError("protocol", "\"TCP\" or \"UDP\"");
    // readInt accepts an absent member, so contains is what makes externalPort required.
    if (!j.contains("externalPort") || !readInt(j, "externalPort", 1, 65535, m.externalPort))
        return fieldError("externalPort", "a port, 1 to 65535");
    // internalPort defaults to the external port: an entry with only externalPort 8080 maps 8080
    // to 8080.
    m.internalPort = m.externalPort;
    if (!readInt(j, "internalPort", 1, 65535, m.internalPort))
        return fieldError("internalPort", "a port, 1 to 65535");
    // internalHost defaults to the this-computer text, which is stored as an empty internalClient;
    // anything else must be an IPv4 address.
    std::string host = SavedMappings::thisComputerText;
    if (!readText(j, "internalHost", host) || (host != SavedMappings::thisComputerText && !isIPv4(host)))
        return fieldError("internalHost", "\"this computer\" or an IPv4 address");
    m.internalClient = host == SavedMappings::thisComputerText ? std::string() : host;
    if (!readText(j, "description", m.description))
        return fieldError("description", "a text");
    if (!readInt(j, "lease", 0, INT_MAX, m.leaseDuration))
        return fieldError("lease", "seconds, 0 for unlimited");
    if (!readText(j, "remoteHost", m.remoteHost) || (!m.remoteHost.empty() && !isIPv4(m.remoteHost)))
        return fieldError("remoteHost", "empty (any) or an IPv4 address");
    // enabled defaults to true when absent; only a JSON true or false is accepted, not 0 or 1.
    m.enabled = true;
    if (auto it = j.find("enabled"); it != j.end()) {
        if (!it->is_boolean())
            return fieldError("enabled", "true or false");
        m.enabled = it->get<bool>();
    }
    entry.unknown = unknownOf(j, knownEntryFields);
    return {};
}

} // namespace

Json SavedMappings::toJson(const SavedMapping& e) {
    Json router = Json::object();
    router["udn"] = e.router.udn;
    router["friendlyName"] = e.router.friendlyName;
    router["location"] = e.router.location;
    // Unknown router members go after the known ones; the known ones are written even when empty,
    // so each entry carries every field.
    for (auto it = e.routerUnknown.begin(); it != e.routerUnknown.end(); ++it)
        router[it.key()] = it.value();
    const PortMapping& m = e.mapping;
    Json j = Json::object();
    j["router"] = std::move(router);
    j["protocol"] = m.protocolName();
    j["externalPort"] = m.externalPort;
    j["internalPort"] = m.internalPort;
    j["internalHost"] =
        m.internalClient.empty() ? std::string(SavedMappings::thisComputerText) : m.internalClient;
    j["description"] = m.description;
    j["lease"] = m.leaseDuration;
    j["remoteHost"] = m.remoteHost;
    j["enabled"] = m.enabled;
    // Only an object's members are copied, so an entry made in code with no unknown members adds
    // nothing.
    if (e.unknown.is_object())
        for (auto it = e.unknown.begin(); it != e.unknown.end(); ++it)
            j[it.key()] = it.value();
    return j;
}

// Two entries are the same mapping when they are on the same router (by UDN) with the same
// external port, protocol and remote host, whatever their internal host.
bool SavedMapping::sameKey(const SavedMapping& other) const {
    return router.udn == other.router.udn && mapping.sameKey(other.mapping);
}

// none gives empty text even with a path. A syntax problem is shaped path:line:column, as in
// "mappings.json:3:7: not valid JSON: detail"; a message and the system error's text follow when
// present.
std::string SavedMappingsProblem::text(const std::string& path) const {
    std::string out = path;
    switch (kind) {
    case none:
        return {};
    case syntax:
        out += ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + texts[textSyntax];
        break;
    case unreadable:
        out += ": " + std::string(texts[textUnreadable]);
        break;
    case invalid:
        out += ": " + std::string(texts[textInvalid]);
        break;
    case unwritable:
        out += ": " + std::string(texts[textUnwritable]);
        break;
    }
    if (!message.empty())
        out += ": " + message;
    if (systemError != 0)
        out += std::string(": ") + std::strerror(systemError);
    return out;
}

// load and update treat an empty path as there being no folder for the saved set.
std::string SavedMappings::defaultPath() {
    return configPath("mappings.json");
}

SavedMappings::SavedMappings() : path_(defaultPath()) {}

SavedMappings::SavedMappings(std::string path) : path_(std::move(path)) {}

SavedMappingsProblem SavedMappings::read(const std::string& text, std::vector<SavedMapping>& entries,
                                         Json& top) {
    // Output is reset first, so every failure below leaves `entries` empty.
    entries.clear();
    top = Json::object();
    // A file of only spaces, tabs and line breaks reads as an empty set, not as a syntax error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return {}; // an empty file is an empty set
    try {
        top = Json::parse(text);
    } catch (const Json::parse_error& e) {
        SavedMappingsProblem p = problem(SavedMappingsProblem::syntax, "");
        // The parser's own message carries the position as "line L, column C: detail".
        const char* what = e.what();
        const char* at = std::strstr(what, "at line ");
        if (at && std::sscanf(at, "at line %d, column %d", &p.line, &p.column) == 2) {
            const char* detail = std::strstr(at, ": ");
            p.message = detail ? detail + 2 : "";
        } else {
            // Only the byte offset: count the lines ourselves.
            size_t end = std::min(static_cast<size_t>(e.byte), text.size());
            p.line = 1;
            size_t lineStart = 0;
            for (size_t i = 0; i + 1 < end; ++i)
                if (text[i] == '\n') {
                    ++p.line;
                    lineStart = i + 1;
                }
            p.column = static_cast<int>(end - lineStart);
            p.message = what;
        }
        top = Json::object();
        return p;
    } catch (const Json::exception& e) {
        // A number beyond a double's range, for one, is out_of_range, not parse_error.
        top = Json::object();
        std::string what = e.what();
        // A leading "[json.exception." tag up to its "] " is dropped, leaving the plain message.
        if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos)
            what.erase(0, tag + 2);
        return problem(SavedMappingsProblem::invalid, what);
    }
    if (!top.is_object()) {
        top = Json::object();
        return problem(SavedMappingsProblem::invalid, texts[textTopObject]);
    }
    // version is optional, and an older or equal one reads as this format. A later one is refused,
    // so update never overwrites such a file. In the message an unsigned or oversized version
    // shows as INT_MAX, since %d takes an int.
    if (auto v = top.find("version"); v != top.end()) {
        if (!v->is_number_integer())
            return problem(SavedMappingsProblem::invalid, texts[textVersionNumber]);
        if (v->is_number_unsigned() ? v->get<unsigned long long>() > formatVersion
                                    : v->get<long long>() > formatVersion)
            return problem(SavedMappingsProblem::invalid,
                           format(textLaterVersion,
                                  v->is_number_unsigned()
                                      ? INT_MAX
                                      : static_cast<int>(std::min<long long>(v->get<long long>(), INT_MAX)),
                                  formatVersion));
    }
    auto list = top.find("mappings");
    // A top-level object with no mappings member is a valid, empty set.
    if (list == top.end())
        return {};
    if (!list->is_array())
        return problem(SavedMappingsProblem::invalid, texts[textMappingsArray]);
    std::vector<SavedMapping> read;
    read.reserve(list->size());
    // Keyed by the same four values as SavedMapping::sameKey and numbered from 1 in file order:
    // when entries 2 and 5 share a key, the message names "entries 2 and 5".
    std::map<std::tuple<std::string, int, int, std::string>, int> numbers; // key -> entry number
    int number = 0;
    for (const Json& j : *list) {
        ++number;
        SavedMapping entry;
        std::string why = readEntry(j, number, entry);
        if (!why.empty())
            return problem(SavedMappingsProblem::invalid, why);
        const PortMapping& m = entry.mapping;
        auto [it, added] =
            numbers.try_emplace({entry.router.udn, m.protocol, m.externalPort, m.remoteHost}, number);
        if (!added)
            return problem(SavedMappingsProblem::invalid, format(textDuplicate, it->second, number));
        read.push_back(std::move(entry));
    }
    // Entries are handed over only when all of them are valid: one bad or duplicate entry fails
    // the whole file rather than dropping that entry.
    entries = std::move(read);
    return {};
}

// Other top-level members of `top` are kept, version is always set to this program's format and
// mappings is rewritten whole. The replace handler writes invalid UTF-8 in texts as replacement
// characters instead of throwing, and a final line break ends the file.
std::string SavedMappings::write(const std::vector<SavedMapping>& entries, const Json& top) {
    Json doc = top.is_object() ? top : Json::object();
    doc["version"] = formatVersion;
    Json list = Json::array();
    for (const SavedMapping& e : entries)
        list.push_back(toJson(e));
    doc["mappings"] = std::move(list);
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

SavedMappings::Contents SavedMappings::load() const {
    Contents c;
    if (path_.empty()) {
        c.problem = problem(SavedMappingsProblem::unreadable, texts[textNoFolder]);
        return c;
    }
    // The stamp first: an edit after it shows as a change next time, never as a missed one.
    c.stamp = stamp();
    std::string text;
    bool exists = false;
    bool tooLarge = false;
    // A read error stops here with the system's code; a file over maxFileBytes is reported apart,
    // as invalid, before any parsing.
    if (KeepError e = AtomicFile::read(path_, text, exists, tooLarge, maxFileBytes)) {
        c.problem = problem(SavedMappingsProblem::unreadable, "", e.code);
        return c;
    }
    if (tooLarge) {
        c.problem = problem(SavedMappingsProblem::invalid, format(textTooLarge, maxFileBytes));
        return c;
    }
    Json top;
    c.problem = read(text, c.entries, top);
    return c;
}

// Steps in order: folder made, lock taken, the file read and parsed under the lock, `change`
// applied, the result checked by reading it back, and the file replaced.
SavedMappingsProblem SavedMappings::update(const Change& change) {
    if (path_.empty())
        return problem(SavedMappingsProblem::unreadable, texts[textNoFolder]);
    const std::string folder = AtomicFile::folderOf(path_);
    if (KeepError e = AtomicFile::makeFolders(folder))
        return problem(SavedMappingsProblem::unwritable, folder, e.code);
    AtomicFile::Lock lock(path_);
    if (lock.error())
        // Only writers lock: a folder where no lock file can be made is one where the set
        // cannot be written either, though it may read well.
        return problem(SavedMappingsProblem::unwritable, path_ + ".lock", lock.error().code);

    std::string text;
    bool exists = false;
    bool tooLarge = false;
    if (KeepError e = AtomicFile::read(path_, text, exists, tooLarge, maxFileBytes))
        return problem(SavedMappingsProblem::unreadable, "", e.code);
    if (tooLarge)
        return problem(SavedMappingsProblem::invalid, format(textTooLarge, maxFileBytes));
    std::vector<SavedMapping> entries;
    Json top;
    // A file that does not read as a saved set is reported and left as it is, never overwritten.
    if (auto p = read(text, entries, top))
        return p;
    // A change that reports nothing changed ends the update with success and without a write.
    if (!change(entries))
        return {};

    std::string written = write(entries, top);
    // What this program would not read back is not written: a caller's entry that lacks a
    // port or a UDN is refused here rather than breaking the file for everyone.
    std::vector<SavedMapping> check;
    Json checkTop;
    if (auto p = read(written, check, checkTop))
        return p;
    mode_t mode = 0600;
    struct stat st {};
    // An existing file keeps its permission bits; a new one is made 0600, readable and writable by
    // its owner only.
    if (exists && stat(path_.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (KeepError e = AtomicFile::replace(path_, written, mode))
        return problem(SavedMappingsProblem::unwritable, "", e.code);
    return {};
}

SavedMappingsProblem SavedMappings::put(const SavedMapping& entry) {
    return put(std::vector<SavedMapping>{entry});
}

// Each added entry replaces the one with the same key or is appended. A replacement that carries
// no unknown members inherits the old entry's, so members this program does not read survive; an
// identical result counts as no change, and when nothing changed the file is not written.
SavedMappingsProblem SavedMappings::put(const std::vector<SavedMapping>& added) {
    return update([&added](std::vector<SavedMapping>& entries) {
        bool changed = false;
        for (const SavedMapping& entry : added) {
            auto same = std::find_if(entries.begin(), entries.end(),
                                     [&entry](const SavedMapping& e) { return e.sameKey(entry); });
            if (same == entries.end()) {
                entries.push_back(entry);
                changed = true;
                continue;
            }
            SavedMapping replaced = entry;
            if (replaced.unknown.empty())
                replaced.unknown = same->unknown;
            if (replaced.routerUnknown.empty())
                replaced.routerUnknown = same->routerUnknown;
            if (*same == replaced)
                continue;
            *same = std::move(replaced);
            changed = true;
        }
        return changed;
    });
}

SavedMappingsProblem SavedMappings::remove(const SavedMapping& key, int* removed) {
    return remove(std::vector<SavedMapping>{key}, removed);
}

// `removed` gets the number of entries dropped, or 0 whenever update reports a problem, even if
// the change had counted some.
SavedMappingsProblem SavedMappings::remove(const std::vector<SavedMapping>& keys, int* removed) {
    int count = 0;
    auto p = update([&](std::vector<SavedMapping>& entries) {
        auto before = entries.size();
        std::erase_if(entries, [&keys](const SavedMapping& e) {
            return std::any_of(keys.begin(), keys.end(), [&e](const SavedMapping& key) { return e.sameKey(key); });
        });
        count = static_cast<int>(before - entries.size());
        return count > 0;
    });
    if (removed)
        *removed = p ? 0 : count;
    return p;
}

// Every entry of the router with that UDN takes the new location; nothing is written when all of
// them already had it.
SavedMappingsProblem SavedMappings::relocate(const std::string& udn, const std::string& location) {
    return update([&](std::vector<SavedMapping>& entries) {
        bool changed = false;
        for (SavedMapping& e : entries) {
            if (e.router.udn == udn && e.router.location != location) {
                e.router.location = location;
                changed = true;
            }
        }
        return changed;
    });
}

// A missing file or an empty path gives a stamp with exists false. Device, inode, size and
// modification time together let a caller notice a file that was replaced or edited since the last
// load.
SavedMappings::Stamp SavedMappings::stamp() const {
    Stamp s;
    struct stat st {};
    if (path_.empty() || stat(path_.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    // Nanoseconds since the epoch: tv_sec 2 with tv_nsec 5 gives 2000000005.
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

std::vector<SavedMapping> SavedMappings::ofRouter(const std::vector<SavedMapping>& entries,
                                                  const std::string& udn) {
    std::vector<SavedMapping> out;
    for (const SavedMapping& e : entries)
        if (e.router.udn == udn)
            out.push_back(e);
    return out;
}

namespace {

// The keeper's lock lives in a file beside the saved set: "mappings.json" gives
// "mappings.json.keeper".
std::string keeperFile(const std::string& savedSetPath) {
    return savedSetPath + ".keeper";
}

// The whole file as a write lock would cover it.
struct flock wholeFile(short type) {
    // Zeroed l_start and l_len with SEEK_SET cover the file from its start to any length.
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    return l;
}

// Reads the process id the holder wrote at the file's start, at most 23 bytes and always
// terminated by the zeroed buffer; an empty file, text that is not a number, or a value of 0 or
// below gives 0.
long pidIn(int fd) {
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

} // namespace

bool KeeperLock::held(const std::string& savedSetPath, long* pid) {
    if (pid)
        *pid = 0;
    // No keeper file means no keeper; the file is opened read-only just to ask about locks.
    int fd = open(keeperFile(savedSetPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock l = wholeFile(F_WRLCK);
    // F_OFD_GETLK leaves l_type as F_UNLCK when a write lock could be taken, so anything else
    // means some open file description holds a lock; since these are open-file-description locks,
    // one this same process took through another descriptor counts too.
    bool locked = fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    if (locked && pid)
        *pid = pidIn(fd);
    close(fd);
    return locked;
}

KeeperLock::~KeeperLock() {
    if (fd_ >= 0)
        close(fd_); // releases the lock; the file stays for the next keeper
}

// Takes the lock without waiting: F_OFD_SETLK fails at once when another holder has it.
bool KeeperLock::acquire(const std::string& savedSetPath, std::string& error) {
    const std::string path = keeperFile(savedSetPath);
    if (KeepError e = AtomicFile::makeFolders(AtomicFile::folderOf(path))) {
        error = "cannot make the folder of " + path + ": " + std::strerror(e.code);
        return false;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct flock l = wholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &l) != 0) {
        const int why = errno;
        // The holder's id is read before closing, to name it in the error; EAGAIN or EACCES mean a
        // lock conflict, and any other errno is reported as a failure to lock.
        const long other = pidIn(fd);
        close(fd);
        error = why == EAGAIN || why == EACCES
                    ? "another keeper" +
                          (other > 0 ? " (process " + std::to_string(other) + ")" : std::string()) +
                          " already keeps " + savedSetPath
                    : "cannot lock " + path + ": " + std::strerror(why);
        return false;
    }
    // The file is emptied before the id is written so no digits of a longer earlier id remain; a
    // failed truncate or write still leaves the lock held.
    const std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    // Without the id others still see the lock; they only cannot name the process.
    if (ftruncate(fd, 0) == 0)
        AtomicFile::writeAll(fd, text);
    if (fd_ >= 0)
        close(fd_);
    // The descriptor stays open for the object's life: the lock lasts until the destructor or a
    // later acquire closes it.
    fd_ = fd;
    return true;
}

} // namespace vel
