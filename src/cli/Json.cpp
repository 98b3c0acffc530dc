/*
 * Serialises a tree of Json values into indented JSON text. array and object make containers, push
 * and set fill them, and dump walks the tree through write, which recurses with a growing depth.
 * writeString quotes both string values and member names, and indent starts each element on its
 * own line at two spaces per level.
 */
#include "cli/Json.h"

#include "cli/Text.h"

#include <cstdio>

namespace vel::cli {

namespace {

void writeString(std::string& out, const std::string& raw) {
    std::string text = toUtf8(raw);
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

} // namespace

Json Json::array() {
    Json j;
    j.kind_ = list;
    return j;
}

Json Json::object() {
    Json j;
    j.kind_ = map;
    return j;
}

// The returned reference points into the vector, so it stays valid only until the next push on the
// same array.
Json& Json::push(Json value) {
    items_.push_back(std::move(value));
    return items_.back();
}

// Linear search by name: a repeated name replaces the value in place and keeps its first position.
// The returned reference, like push's, lasts only until members_ grows again.
Json& Json::set(const std::string& name, Json value) {
    for (auto& member : members_) {
        if (member.first == name) {
            member.second = std::move(value);
            return member.second;
        }
    }
    members_.emplace_back(name, std::move(value));
    return members_.back().second;
}

// For an object with one member "a" set to 1, write gives {, a newline, two spaces, "a": 1, a
// newline and }, and dump adds the final newline.
std::string Json::dump() const {
    std::string out;
    write(out, 0);
    out += '\n';
    return out;
}

void Json::write(std::string& out, int depth) const {
    switch (kind_) {
    case null:
        out += "null";
        break;
    case boolean:
        out += bool_ ? "true" : "false";
        break;
    case number:
        out += std::to_string(number_);
        break;
    case string:
        writeString(out, text_);
        break;
    case list:
        // Empty containers stay on one line as [] or {}, with no inner newline.
        if (items_.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i > 0)
                out += ',';
            indent(out, depth + 1);
            items_[i].write(out, depth + 1);
        }
        indent(out, depth);
        out += ']';
        break;
    case map:
        if (members_.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        for (size_t i = 0; i < members_.size(); ++i) {
            if (i > 0)
                out += ',';
            indent(out, depth + 1);
            writeString(out, members_[i].first);
            out += ": ";
            members_[i].second.write(out, depth + 1);
        }
        indent(out, depth);
        out += '}';
        break;
    }
}

} // namespace vel::cli
