#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vel::cli {

// A JSON value built by the commands and written as one document. Objects keep their
// members in the order they were set, so the output is stable from call to call.
class Json {
public:
    Json() = default; // null
    Json(bool value) : kind_(boolean), bool_(value) {}
    Json(int value) : kind_(number), number_(value) {}
    Json(long long value) : kind_(number), number_(value) {}
    Json(const char* value) : kind_(string), text_(value ? value : "") {}
    Json(std::string value) : kind_(string), text_(std::move(value)) {}

    static Json array();
    static Json object();

    // Appends to an array.
    Json& push(Json value);
    // Sets a member of an object (a new name goes last).
    Json& set(const std::string& name, Json value);

    // Two-space indentation, a final newline. Text that is not valid UTF-8 is read as Latin-1.
    std::string dump() const;

private:
    enum Kind { null, boolean, number, string, list, map };

    void write(std::string& out, int depth) const;

    Kind kind_ = null;
    bool bool_ = false;
    long long number_ = 0;
    std::string text_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

} // namespace vel::cli
