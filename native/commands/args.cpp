#include "commands/args.h"

#include <charconv>
#include <cstring>
#include <simdjson.h>

namespace quorvel {
namespace {

// Nesting deeper than this is refused, as the page's JSON reader on the other side would.
constexpr int max_depth = 127;

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

constexpr bool has_zero_byte(std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; }

// True when any of the 8 bytes is '"', '\\' or a control character.
constexpr bool needs_attention(std::uint64_t x) {
    return has_zero_byte(x ^ (ones * '"')) || has_zero_byte(x ^ (ones * '\\')) ||
           ((x - ones * 0x20) & ~x & highs) != 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

struct Parser {
    const char* p;
    const char* end;
    int depth = 0;

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
            ++p;
        }
    }

    bool hex4(std::uint32_t& value) {
        if (end - p < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p++;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // At the opening quote. Appends the unescaped text to `out` when given.
    bool string(std::string* out) {
        ++p;
        const char* run = p;
        for (;;) {
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (needs_attention(word)) {
                    break;
                }
                p += 8;
            }
            if (p >= end) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*p);
            if (c != '"' && c != '\\' && c >= 0x20) {
                ++p;
                continue;
            }
            if (c < 0x20) {
                return false;
            }
            if (out) {
                out->append(run, static_cast<std::size_t>(p - run));
            }
            if (c == '"') {
                ++p;
                return true;
            }
            if (!escape(out)) {
                return false;
            }
            run = p;
        }
    }

    // At the backslash.
    bool escape(std::string* out) {
        if (end - p < 2) {
            return false;
        }
        const char e = p[1];
        p += 2;
        char plain = 0;
        switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) {
                return false;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false; // lone trailing surrogate
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low = 0;
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u') {
                    return false;
                }
                p += 2;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out) {
                append_utf8(*out, cp);
            }
            return true;
        }
        default: return false;
        }
        if (out) {
            out->push_back(plain);
        }
        return true;
    }

    bool digits() {
        const char* start = p;
        while (p < end && *p >= '0' && *p <= '9') {
            ++p;
        }
        return p > start;
    }

    bool number(ArgValue* value) {
        const char* start = p;
        const bool negative = *p == '-';
        if (negative) {
            ++p;
        }
        if (p >= end) {
            return false;
        }
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            digits();
        } else {
            return false;
        }
        const char* int_end = p;
        bool is_float = false;
        if (p < end && *p == '.') {
            ++p;
            if (!digits()) {
                return false;
            }
            is_float = true;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) {
                ++p;
            }
            if (!digits()) {
                return false;
            }
            is_float = true;
        }
        if (!is_float) {
            const char* first = start + (negative ? 1 : 0);
            std::uint64_t magnitude = 0;
            auto [ptr, ec] = std::from_chars(first, int_end, magnitude);
            const bool fits = ec == std::errc() && ptr == int_end;
            // "-0" and integers beyond 64 bits count as floating point.
            if (fits && !negative) {
                if (value) {
                    value->kind = ArgValue::Kind::unsigned_integer;
                    value->unsigned_integer = magnitude;
                }
                return true;
            }
            if (fits && negative && magnitude != 0 && magnitude <= (1ULL << 63)) {
                if (value) {
                    value->kind = ArgValue::Kind::negative_integer;
                    value->negative_integer =
                        magnitude == (1ULL << 63)
                            ? INT64_MIN
                            : -static_cast<std::int64_t>(magnitude);
                }
                return true;
            }
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p, d);
        if (ec != std::errc() || ptr != p) {
            return false; // out of the double range
        }
        if (value) {
            value->kind = ArgValue::Kind::floating;
            value->floating = d;
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() ||
            std::memcmp(p, word.data(), word.size()) != 0) {
            return false;
        }
        p += word.size();
        return true;
    }

    // A value below the top level: validated, nothing kept except at `value`.
    bool value(ArgValue* value, std::vector<ArgMember>* members) {
        if (p >= end) {
            return false;
        }
        switch (*p) {
        case '"':
            if (value) {
                value->kind = ArgValue::Kind::string;
            }
            return string(value ? &value->text : nullptr);
        case '{':
            if (value) {
                value->kind = ArgValue::Kind::object;
            }
            return object(members);
        case '[':
            if (value) {
                value->kind = ArgValue::Kind::array;
            }
            return array();
        case 't':
            if (value) {
                value->kind = ArgValue::Kind::boolean;
                value->boolean = true;
            }
            return literal("true");
        case 'f':
            if (value) {
                value->kind = ArgValue::Kind::boolean;
            }
            return literal("false");
        case 'n':
            if (value) {
                value->kind = ArgValue::Kind::null;
            }
            return literal("null");
        default: return number(value);
        }
    }

    bool object(std::vector<ArgMember>* members) {
        if (++depth > max_depth) {
            return false;
        }
        ++p;
        skip_ws();
        if (p < end && *p == '}') {
            ++p;
            --depth;
            return true;
        }
        for (;;) {
            if (p >= end || *p != '"') {
                return false;
            }
            ArgMember* member = nullptr;
            if (members) {
                member = &members->emplace_back();
            }
            if (!string(member ? &member->key : nullptr)) {
                return false;
            }
            skip_ws();
            if (p >= end || *p != ':') {
                return false;
            }
            ++p;
            skip_ws();
            if (!value(member ? &member->value : nullptr, nullptr)) {
                return false;
            }
            skip_ws();
            if (p < end && *p == ',') {
                ++p;
                skip_ws();
                continue;
            }
            if (p < end && *p == '}') {
                ++p;
                --depth;
                return true;
            }
            return false;
        }
    }

    bool array() {
        if (++depth > max_depth) {
            return false;
        }
        ++p;
        skip_ws();
        if (p < end && *p == ']') {
            ++p;
            --depth;
            return true;
        }
        for (;;) {
            if (!value(nullptr, nullptr)) {
                return false;
            }
            skip_ws();
            if (p < end && *p == ',') {
                ++p;
                skip_ws();
                continue;
            }
            if (p < end && *p == ']') {
                ++p;
                --depth;
                return true;
            }
            return false;
        }
    }
};

std::string message(const CommandArgReader& reader, std::string_view key,
                    std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += reader.command;
    text += "`: ";
    text += reason;
    return text;
}

// The text as a quoted, escaped literal, the way the mismatch messages show strings.
std::string debug_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t escaped_cp = 0;
        bool escape_cp = false;
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            escape_cp = true;
            escaped_cp = c;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape_cp = true; // C1 control characters
            escaped_cp = static_cast<unsigned char>(text[++i]);
        }
        if (escape_cp) {
            out += "\\u{";
            bool started = false;
            for (int shift = 28; shift >= 0; shift -= 4) {
                const auto digit = (escaped_cp >> shift) & 0xF;
                if (digit != 0 || started || shift == 0) {
                    out.push_back(hex[digit]);
                    started = true;
                }
            }
            out += "}";
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

std::string found(const ArgValue& value) {
    switch (value.kind) {
    case ArgValue::Kind::null: return "null";
    case ArgValue::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case ArgValue::Kind::unsigned_integer:
        return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case ArgValue::Kind::negative_integer:
        return "integer `" + std::to_string(value.negative_integer) + "`";
    case ArgValue::Kind::floating: return "floating point `" + format_arg_float(value.floating) + "`";
    case ArgValue::Kind::string: return "string " + debug_quoted(value.text);
    case ArgValue::Kind::array: return "sequence";
    case ArgValue::Kind::object: return "map";
    }
    return "null";
}

// The member the page sent for `key` (the last one when a key repeats), or the message.
std::expected<ArgValue*, std::string> member(CommandArgReader& reader, std::string_view key) {
    if (reader.shape == CommandArgReader::Shape::bytes) {
        return std::unexpected(message(reader, key,
                                       "command " + reader.command + " expected a value for key " +
                                           std::string(key) +
                                           " but the IPC call used a bytes payload"));
    }
    for (auto it = reader.members.rbegin(); it != reader.members.rend(); ++it) {
        if (it->key == key) {
            return &it->value;
        }
    }
    return std::unexpected(
        message(reader, key,
                "command " + reader.command + " missing required key " + std::string(key)));
}

std::string wrong_type(const CommandArgReader& reader, std::string_view key,
                       const ArgValue& value, std::string_view wanted) {
    return message(reader, key, "invalid type: " + found(value) + ", expected " +
                                    std::string(wanted));
}

} // namespace

std::optional<ParsedArgs> parse_args_json(std::string_view text) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::nullopt;
    }
    Parser parser{text.data(), text.data() + text.size()};
    ParsedArgs parsed;
    parser.skip_ws();
    if (parser.p < parser.end && *parser.p == '{') {
        parsed.is_object = true;
        if (!parser.object(&parsed.members)) {
            return std::nullopt;
        }
    } else if (!parser.value(nullptr, nullptr)) {
        return std::nullopt;
    }
    parser.skip_ws();
    if (parser.p != parser.end) {
        return std::nullopt;
    }
    return parsed;
}

CommandArgReader read_command_args(std::string_view command, CommandArgs args) {
    CommandArgReader reader;
    reader.command = std::string(command);
    if (std::holds_alternative<std::vector<std::uint8_t>>(args)) {
        reader.shape = CommandArgReader::Shape::bytes;
        return reader;
    }
    auto parsed = parse_args_json(std::get<std::string>(args));
    if (parsed && parsed->is_object) {
        reader.shape = CommandArgReader::Shape::object;
        reader.members = std::move(parsed->members);
    }
    return reader;
}

std::expected<std::string, std::string> arg_text(CommandArgReader& reader, std::string_view key) {
    auto value = member(reader, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if ((*value)->kind != ArgValue::Kind::string) {
        return std::unexpected(wrong_type(reader, key, **value, "a string"));
    }
    return std::move((*value)->text);
}

std::expected<bool, std::string> arg_bool(CommandArgReader& reader, std::string_view key) {
    auto value = member(reader, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if ((*value)->kind != ArgValue::Kind::boolean) {
        return std::unexpected(wrong_type(reader, key, **value, "a boolean"));
    }
    return (*value)->boolean;
}

std::expected<std::uint64_t, std::string> arg_u64(CommandArgReader& reader,
                                                  std::string_view key) {
    auto value = member(reader, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if ((*value)->kind == ArgValue::Kind::negative_integer) {
        return std::unexpected(message(
            reader, key, "invalid value: " + found(**value) + ", expected u64"));
    }
    if ((*value)->kind != ArgValue::Kind::unsigned_integer) {
        return std::unexpected(wrong_type(reader, key, **value, "u64"));
    }
    return (*value)->unsigned_integer;
}

std::string format_arg_float(double value) {
    char buffer[64];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::scientific);
    if (ec != std::errc()) {
        std::fputs("format_arg_float: to_chars failed\n", stderr);
        std::abort();
    }
    const std::string_view sci(buffer, static_cast<std::size_t>(ptr - buffer));
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    if (sci.substr(i) == "inf" || sci.substr(i) == "nan") {
        return out + std::string(sci.substr(i));
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (std::size_t j = i; j < e_pos; ++j) {
        if (sci[j] != '.') {
            digits.push_back(sci[j]);
        }
    }
    int exponent = 0;
    const char* exp_begin = sci.data() + e_pos + 1;
    if (*exp_begin == '+') {
        ++exp_begin;
    }
    std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
    if (digits == "0") {
        return out + "0.0";
    }
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1; // the decimal point's place after the first digit
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

} // namespace quorvel
