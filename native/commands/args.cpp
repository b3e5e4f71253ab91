/*
 * Reads a command's arguments sent by the page. read_command_args takes the text and scans it once
 * into a list of key and value members. The getters (arg_text, arg_bool, arg_u64) then look a key
 * up and either return a typed value or an error text naming the key, the command and what was
 * found. A string without escapes may stay as an offset into the reader's own source text, and
 * arg_text may take that whole buffer instead of copying it. format_arg_float renders doubles for
 * these messages.
 */
#include "commands/args.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/json_scan.h"

namespace quorvel {
namespace {

// At most 127 levels and only values a reader can hold, as the page's JSON reader on the other
// side takes it.
constexpr JsonScanOptions strict_args{
    .max_depth = 127, .representable = true, .decode_root_strings = true};

// One root member's value from its token; a plain string may stay in `source` as a place.
void read_value(std::string_view source, JsonMember &member, bool keep_in_source, ArgValue &value) {
    // Arrays and objects keep only their kind, not their contents. A boolean token is true or
    // false, so its first byte decides.
    const std::string_view token = member.value;
    switch (json_kind(token)) {
    case JsonKind::null:
        value.kind = ArgValue::Kind::null;
        return;
    case JsonKind::boolean:
        value.kind = ArgValue::Kind::boolean;
        value.boolean = token.front() == 't';
        return;
    case JsonKind::array:
        value.kind = ArgValue::Kind::array;
        return;
    case JsonKind::object:
        value.kind = ArgValue::Kind::object;
        return;
    case JsonKind::string:
        value.kind = ArgValue::Kind::string;
        if (member.value_escaped) {
            value.text = std::move(member.decoded_value);
        } else if (keep_in_source) {
            // The offset and length exclude the quotes and need token to point into source. For
            // example, in {"a":"xy"} the token "xy" starts at 5, giving offset 6 and length 2.
            value.in_source = true;
            value.source_offset = static_cast<std::size_t>(token.data() + 1 - source.data());
            value.source_length = token.size() - 2;
        } else {
            value.text.assign(token.substr(1, token.size() - 2));
        }
        return;
    case JsonKind::number:
        break;
    }
    // strict_args asks the scan for representable numbers, so a failed conversion here is treated
    // as a broken invariant and aborts.
    const auto number = json_number(token);
    if (!number) {
        std::fputs("read_value: a scanned number is out of range\n", stderr);
        std::abort();
    }
    switch (number->kind) {
    case JsonNumber::Kind::unsigned_integer:
        value.kind = ArgValue::Kind::unsigned_integer;
        value.unsigned_integer = number->unsigned_integer;
        return;
    case JsonNumber::Kind::negative_integer:
        value.kind = ArgValue::Kind::negative_integer;
        value.negative_integer = number->negative_integer;
        return;
    case JsonNumber::Kind::floating:
        value.kind = ArgValue::Kind::floating;
        value.floating = number->floating;
        return;
    }
}

// Gives "invalid args `key` for command `name`: reason".
std::string message(const CommandArgReader &reader, std::string_view key, std::string_view reason) {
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
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case 0:
            out += "\\0";
            continue;
        default:
            break;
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

// An in-source value is readable only while reader.source still holds the original text. arg_text
// moves every such value out before taking the buffer.
std::string_view value_text(const CommandArgReader &reader, const ArgValue &value) {
    if (value.in_source) {
        return std::string_view(reader.source).substr(value.source_offset, value.source_length);
    }
    return value.text;
}

std::string found(const CommandArgReader &reader, const ArgValue &value) {
    switch (value.kind) {
    case ArgValue::Kind::null:
        return "null";
    case ArgValue::Kind::boolean:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case ArgValue::Kind::unsigned_integer:
        return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case ArgValue::Kind::negative_integer:
        return "integer `" + std::to_string(value.negative_integer) + "`";
    case ArgValue::Kind::floating:
        return "floating point `" + format_arg_float(value.floating) + "`";
    case ArgValue::Kind::string:
        return "string " + debug_quoted(value_text(reader, value));
    case ArgValue::Kind::array:
        return "sequence";
    case ArgValue::Kind::object:
        return "map";
    }
    return "null";
}

// The member the page sent for `key` (the last one when a key repeats), or the message.
std::expected<ArgValue *, std::string> member(CommandArgReader &reader, std::string_view key) {
    // A bytes payload has no keys. A text that was not a JSON object leaves members empty, so
    // every key is reported missing.
    if (reader.shape == CommandArgReader::Shape::bytes) {
        return std::unexpected(message(reader, key,
                                       "command " + reader.command + " expected a value for key " +
                                           std::string(key) +
                                           " but the IPC call used a bytes payload"));
    }
    // Searching from the end makes a repeated key resolve to its last occurrence.
    for (auto it = reader.members.rbegin(); it != reader.members.rend(); ++it) {
        if (it->key == key) {
            return &it->value;
        }
    }
    return std::unexpected(message(
        reader, key, "command " + reader.command + " missing required key " + std::string(key)));
}

std::string wrong_type(const CommandArgReader &reader, std::string_view key, const ArgValue &value,
                       std::string_view wanted) {
    return message(reader, key,
                   "invalid type: " + found(reader, value) + ", expected " + std::string(wanted));
}

} // namespace

namespace {

// Invalid JSON gives nullopt. Valid JSON with a non-object root gives a result with is_object
// false.
std::optional<ParsedArgs> parse(std::string_view text, bool keep_in_source) {
    ParsedArgs parsed;
    const auto scanned = json_scan(text, strict_args, [&](JsonMember &scanned_member) {
        ArgMember &member = parsed.members.emplace_back();
        if (scanned_member.key_escaped) {
            json_decode_string(scanned_member.key, member.key);
        } else {
            member.key.assign(scanned_member.key.substr(1, scanned_member.key.size() - 2));
        }
        read_value(text, scanned_member, keep_in_source, member.value);
    });
    if (!scanned) {
        return std::nullopt;
    }
    parsed.is_object = scanned->root_is_object;
    return parsed;
}

} // namespace

std::optional<ParsedArgs> parse_args_json(std::string_view text) {
    // The caller's text is not kept anywhere, so every string value gets its own copy.
    return parse(text, false);
}

CommandArgReader read_command_args(std::string_view command, CommandArgs args) {
    CommandArgReader reader;
    reader.command = std::string(command);
    if (std::holds_alternative<std::vector<std::uint8_t>>(args)) {
        reader.shape = CommandArgReader::Shape::bytes;
        return reader;
    }
    // Parsing reader.source after the move makes the offsets point into the reader's own buffer.
    // Being offsets, not pointers, they stay right when the reader itself is moved.
    reader.source = std::move(std::get<std::string>(args));
    auto parsed = parse(reader.source, true);
    if (parsed && parsed->is_object) {
        reader.shape = CommandArgReader::Shape::object;
        reader.members = std::move(parsed->members);
    }
    return reader;
}

std::expected<std::string, std::string> arg_text(CommandArgReader &reader, std::string_view key) {
    auto value = member(reader, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    ArgValue &text = **value;
    if (text.kind != ArgValue::Kind::string) {
        return std::unexpected(wrong_type(reader, key, text, "a string"));
    }
    if (!text.in_source) {
        return std::move(text.text);
    }
    // A text under half the source is copied. With a 1000-byte source, a 400-byte text is copied
    // and a 600-byte one takes the buffer.
    if (text.source_length < reader.source.size() / 2) {
        text.text = std::string(value_text(reader, text));
        text.in_source = false;
        return std::move(text.text);
    }
    // Most of the arguments is this one text: take the buffer itself rather than copy it,
    // after giving the other texts still in it copies of their own.
    for (auto &other : reader.members) {
        if (&other.value != &text && other.value.in_source) {
            other.value.text = std::string(value_text(reader, other.value));
            other.value.in_source = false;
        }
    }
    std::string out = std::move(reader.source);
    reader.source.clear();
    // The tail is cut first so source_offset still points at the text's start for the second
    // erase.
    out.erase(text.source_offset + text.source_length);
    out.erase(0, text.source_offset);
    text.in_source = false;
    return out;
}

std::expected<bool, std::string> arg_bool(CommandArgReader &reader, std::string_view key) {
    auto value = member(reader, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if ((*value)->kind != ArgValue::Kind::boolean) {
        return std::unexpected(wrong_type(reader, key, **value, "a boolean"));
    }
    return (*value)->boolean;
}

std::expected<std::uint64_t, std::string> arg_u64(CommandArgReader &reader, std::string_view key) {
    auto value = member(reader, key);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // A negative integer is an "invalid value"; any other kind that is not an unsigned integer is
    // an "invalid type".
    if ((*value)->kind == ArgValue::Kind::negative_integer) {
        return std::unexpected(
            message(reader, key, "invalid value: " + found(reader, **value) + ", expected u64"));
    }
    if ((*value)->kind != ArgValue::Kind::unsigned_integer) {
        return std::unexpected(wrong_type(reader, key, **value, "u64"));
    }
    return (*value)->unsigned_integer;
}

std::string format_arg_float(double value) {
    char buffer[64];
    auto [ptr, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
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
    const char *exp_begin = sci.data() + e_pos + 1;
    if (*exp_begin == '+') {
        ++exp_begin;
    }
    std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
    // Zero, with its sign kept, is written "0.0" or "-0.0".
    if (digits == "0") {
        return out + "0.0";
    }
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1; // the decimal point's place after the first digit
    const int k = kk - length;
    // 1.5e2 gives digits 15 and kk 3, so k is 1 and the output is "150.0". Numbers up to 16
    // integer places are written out this way.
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
