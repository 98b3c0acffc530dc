// SPDX-License-Identifier: MIT
// The reader of a version 2 port listing (GetListOfPortMappings' NewPortListing document):
// UPnPRouter::readPortListing.
#include "soap/XmlNode.h"
#include "upnp/PortMapList.h"
#include "upnp/UPnPRouter.h"

#include <cstring>
#include <utility>

namespace vel {

namespace {

String localName(const String& name) {
    int colon = name.indexOf(':');
    return colon < 0 ? name : name.substring(colon + 1);
}

// The child whose name without prefix is `name` (any letter case); the empty node when none.
const XmlNode& findLocal(const XmlNode& node, const char* name) {
    for (int i = 0; i < node.childCount(); ++i) {
        if (equalsIgnoreCase(localName(node.child(i).name).c_str(), name))
            return node.child(i);
    }
    return XmlNode::emptyNode();
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isLocal(const String& name, const char* wanted) {
    return equalsIgnoreCase(localName(name).c_str(), wanted);
}

// The name of the tag that starts at `lt` (a '<'), without prefix; empty for end tags,
// comments, declarations and processing instructions.
String startTagName(const char* lt) {
    const char* p = lt + 1;
    if (*p == '/' || *p == '!' || *p == '?')
        return String();
    const char* end = p;
    while (*end && *end != '>' && *end != '/' && !isSpace(*end))
        ++end;
    return localName(String(p, static_cast<int>(end - p)));
}

// How many PortMappingEntry elements the raw text starts, whatever the reader makes of it.
int countEntryStarts(const char* listing) {
    int n = 0;
    for (const char* lt = std::strchr(listing, '<'); lt; lt = std::strchr(lt + 1, '<')) {
        if (equalsIgnoreCase(startTagName(lt).c_str(), "PortMappingEntry"))
            ++n;
    }
    return n;
}

// Whether the text ends with the PortMappingList's end (or is one empty element): a cut-off
// document reads without error, short of the entries after the cut.
bool closesList(const char* listing) {
    String text(listing);
    text.trim();
    int lt = text.lastIndexOf('<');
    if (lt < 0 || !text.endsWith(">"))
        return false;
    String tag = text.substring(lt + 1, text.length() - lt - 2);
    bool empty = tag.endsWith("/");
    if (empty == tag.startsWith("/"))
        return false;
    tag = empty ? tag.substring(0, tag.length() - 1) : tag.substring(1);
    tag.trim();
    if (empty) {
        int space = 0;
        while (space < tag.length() && !isSpace(tag[space]))
            ++space;
        tag.setLength(space);
    }
    return isLocal(tag, "PortMappingList");
}

// A decimal number from `min` to `max`, nothing else.
bool readNumber(const String& text, long long min, long long max, int& value) {
    String t(text);
    t.trim();
    if (t.isEmpty() || t.length() > 10)
        return false;
    long long n = 0;
    for (int i = 0; i < t.length(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        n = n * 10 + (t[i] - '0');
    }
    if (n < min || n > max)
        return false;
    value = static_cast<int>(n);
    return true;
}

// Reads one PortMappingEntry of a listing. False when a field the record needs is missing or
// not valid, or a field holds markup (a text that was not escaped).
bool readListedEntry(const XmlNode& entry, UPnPRouter::PortMapInfo& info) {
    constexpr int lastPort = 65535;
    const XmlNode* fields[8] = {};
    static const char* const names[8] = {"NewRemoteHost",   "NewExternalPort",   "NewProtocol",
                                         "NewInternalPort", "NewInternalClient", "NewEnabled",
                                         "NewDescription",  "NewLeaseTime"};
    for (int i = 0; i < 8; ++i) {
        const XmlNode& field = findLocal(entry, names[i]);
        if (&field == &XmlNode::emptyNode())
            continue;
        if (field.hasChildren())
            return false;
        fields[i] = &field;
    }
    // The remote host and the description may be left out when empty; the rest may not.
    for (int i : {1, 2, 3, 4, 5, 7}) {
        if (!fields[i])
            return false;
    }
    String protocol = fields[2]->value;
    protocol.trim();
    String enabled = fields[5]->value;
    enabled.trim();
    enabled.toLowerCase();
    int lease = 0;
    if (!readNumber(fields[1]->value, 1, lastPort, info.externalPort) ||
        !readNumber(fields[3]->value, 1, lastPort, info.internalPort) ||
        !readNumber(fields[7]->value, 0, 0x7fffffff, lease) || fields[4]->value.isEmpty() ||
        (!equalsIgnoreCase(protocol.c_str(), "TCP") && !equalsIgnoreCase(protocol.c_str(), "UDP")) ||
        (enabled != "0" && enabled != "1" && enabled != "true" && enabled != "false" && enabled != "yes" &&
         enabled != "no"))
        return false;
    info.remoteHost = fields[0] ? fields[0]->value : String();
    info.internalClient = fields[4]->value;
    info.enabled = parseBool(enabled);
    info.description = fields[6] ? fields[6]->value : String();
    info.leaseDuration = lease;
    info.protocol = equalsIgnoreCase(protocol.c_str(), "TCP") ? 0 : 1;
    return true;
}

} // namespace

bool UPnPRouter::readPortListing(const char* listing, Array<PortMapInfo>& list) {
    XmlNode root;
    if (!listing || !root.parse(listing) || !isLocal(root.name, "PortMappingList") || !closesList(listing))
        return false;
    Array<PortMapInfo> read;
    for (int i = 0; i < root.childCount(); ++i) {
        const XmlNode& entry = root.child(i);
        if (!isLocal(entry.name, "PortMappingEntry"))
            continue;
        PortMapInfo info;
        if (!readListedEntry(entry, info))
            return false;
        appendGrowing(read, std::move(info));
    }
    // Gateways write texts unescaped in CDATA listings: markup in a description can hide
    // entries from the reader, which would list fewer mappings than the gateway holds.
    if (read.count() != countEntryStarts(listing))
        return false;
    for (const PortMapInfo& info : read)
        appendGrowing(list, info);
    return true;
}

} // namespace vel
