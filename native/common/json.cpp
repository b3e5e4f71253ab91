/*
 * Builds JSON as text directly: the scalar helpers each return one serialised value, and
 * JsonObjectWriter appends members to a text that starts as "{" and closes it in finish. Every
 * string goes through append_json_string, which copies stretches needing no escape in one append
 * each.
 */
#include "common/json.h"

namespace quorvel {

Json json_null() { return {"null"}; }

Json json_bool(bool value) { return {value ? "true" : "false"}; }

Json json_uint(std::uint64_t value) { return {std::to_string(value)}; }

Json json_string(std::string_view utf8) {
    Json out;
    out.text.reserve(utf8.size() + 2);
    append_json_string(out.text, utf8);
    return out;
}

void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The unsigned cast lets bytes 0x80 and above pass, so UTF-8 sequences are copied
        // untouched.
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Flushes the plain bytes since the last escape: for the bytes a, newline, b it appends
        // "a", then \n, and b is copied later.
        out.append(utf8.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    // The stretch after the last escape, or the whole text when nothing needed escaping.
    out.append(utf8.data() + run, utf8.size() - run);
    out.push_back('"');
}

void JsonObjectWriter::key(std::string_view key) {
    // text_ is just "{" until the first member, so a longer text needs a comma first.
    if (text_.size() > 1) {
        text_.push_back(',');
    }
    append_json_string(text_, key);
    text_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::add_string(std::string_view key, std::string_view value) {
    this->key(key);
    append_json_string(text_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add_bool(std::string_view key, bool value) {
    this->key(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::add_uint(std::string_view key, std::uint64_t value) {
    this->key(key);
    text_ += std::to_string(value);
    return *this;
}

// Appended unchecked: anything but one JSON value spoils the whole object.
JsonObjectWriter& JsonObjectWriter::add_raw(std::string_view key, std::string_view json) {
    this->key(key);
    text_ += json;
    return *this;
}

// The text is moved out, so finish is the writer's last call.
Json JsonObjectWriter::finish() {
    text_.push_back('}');
    return {std::move(text_)};
}

} // namespace quorvel
