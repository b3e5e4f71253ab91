#include "commands/args.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <simdjson.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvel {
namespace {

// Nesting deeper than this is refused, as the page's JSON reader on the other side would.
constexpr int max_depth = 127;

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

constexpr bool has_zero_byte(std::uint64_t x) {
    return ((x - ones) & ~x & highs) != 0;
}

// True when any of the 8 bytes is '"', '\\' or a control character.
constexpr bool needs_attention(std::uint64_t x) {
    return has_zero_byte(x ^ (ones * '"')) || has_zero_byte(x ^ (ones * '\\')) ||
           ((x - ones * 0x20) & ~x & highs) != 0;
}

// The first byte at or after `p` that is '"', '\\' or a control character (or a few bytes
// before it); strings of tens of megabytes pass through here.
const char *skip_plain(const char *p, const char *end) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(bytes, control_max), control_max));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            return p + std::countr_zero(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (needs_attention(word)) {
            break;
        }
        p += 8;
    }
    return p;
}

void append_utf8(std::string &out, std::uint32_t cp) {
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
    const char *p;
    const char *end;
    const char *begin = p;
    bool keep_in_source = false; // plain top-level strings stay in the source text
    int depth = 0;

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
            ++p;
        }
    }

    bool hex4(std::uint32_t &value) {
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

    // At the opening quote. Appends the unescaped text to `out` when given. With `escaped`,
    // a string without escapes is left out of `out` and *escaped tells so: the caller keeps
    // its place in the source instead of a copy.
    bool string(std::string *out, bool *escaped = nullptr) {
        ++p;
        const char *run = p;
        bool seen_escape = false;
        for (;;) {
            p = skip_plain(p, end);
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
            if (c == '"') {
                if (out && (seen_escape || !escaped)) {
                    out->append(run, static_cast<std::size_t>(p - run));
                    if (escaped && out->capacity() > 2 * out->size() + 64) {
                        out->shrink_to_fit();
                    }
                }
                if (escaped) {
                    *escaped = seen_escape;
                }
                ++p;
                return true;
            }
            if (out) {
                if (escaped && !seen_escape) {
                    // Unescaping only shrinks: one allocation for the whole string.
                    out->reserve(static_cast<std::size_t>(end - run));
                }
                out->append(run, static_cast<std::size_t>(p - run));
            }
            seen_escape = true;
            if (!escape(out)) {
                return false;
            }
            run = p;
        }
    }

    // At the backslash.
    bool escape(std::string *out) {
        if (end - p < 2) {
            return false;
        }
        const char e = p[1];
        p += 2;
        char plain = 0;
        switch (e) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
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
        default:
            return false;
        }
        if (out) {
            out->push_back(plain);
        }
        return true;
    }

    bool digits() {
        const char *start = p;
        while (p < end && *p >= '0' && *p <= '9') {
            ++p;
        }
        return p > start;
    }

    bool number(ArgValue *value) {
        const char *start = p;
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
        const char *int_end = p;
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
            const char *first = start + (negative ? 1 : 0);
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
                    value->negative_integer = magnitude == (1ULL << 63)
                                                  ? INT64_MIN
                                                  : -static_cast<std::int64_t>(magnitude);
                }
                return true;
            }
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p, d);
        if (ec == std::errc::result_out_of_range && ptr == p && underflows(start, p)) {
            d = negative ? -0.0 : 0.0; // too small for a double: zero, as JSON readers take it
        } else if (ec != std::errc() || ptr != p) {
            return false; // beyond the double range
        }
        if (value) {
            value->kind = ArgValue::Kind::floating;
            value->floating = d;
        }
        return true;
    }

    // Whether a valid JSON number is below 1 in magnitude by its digits and exponent (so an
    // out-of-range reading is an underflow, not an overflow).
    static bool underflows(const char *first, const char *last) {
        if (*first == '-') {
            ++first;
        }
        long long place = 0; // the number's decimal magnitude, roughly
        bool seen_nonzero = false;
        const char *q = first;
        for (; q < last && *q >= '0' && *q <= '9'; ++q) {
            if (*q != '0' || seen_nonzero) {
                seen_nonzero = true;
                ++place;
            }
        }
        if (q < last && *q == '.') {
            for (++q; q < last && *q >= '0' && *q <= '9'; ++q) {
                if (!seen_nonzero) {
                    if (*q != '0') {
                        seen_nonzero = true;
                    } else {
                        --place;
                    }
                }
            }
        }
        long long exponent = 0;
        if (q < last && (*q == 'e' || *q == 'E')) {
            ++q;
            const bool minus = *q == '-';
            if (*q == '-' || *q == '+') {
                ++q;
            }
            for (; q < last; ++q) {
                exponent = std::min(exponent * 10 + (*q - '0'), 1'000'000'000LL);
            }
            if (minus) {
                exponent = -exponent;
            }
        }
        return !seen_nonzero || place + exponent < 0;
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
    bool value(ArgValue *value, std::vector<ArgMember> *members) {
        if (p >= end) {
            return false;
        }
        switch (*p) {
        case '"': {
            if (!value) {
                return string(nullptr);
            }
            value->kind = ArgValue::Kind::string;
            const char *start = p + 1;
            bool escaped = false;
            if (!string(&value->text, keep_in_source ? &escaped : nullptr)) {
                return false;
            }
            if (keep_in_source && !escaped) {
                value->in_source = true;
                value->source_offset = static_cast<std::size_t>(start - begin);
                value->source_length = static_cast<std::size_t>(p - 1 - start);
            }
            return true;
        }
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
        default:
            return number(value);
        }
    }

    bool object(std::vector<ArgMember> *members) {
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
            ArgMember *member = nullptr;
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

std::optional<ParsedArgs> parse(std::string_view text, bool keep_in_source) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::nullopt;
    }
    Parser parser{text.data(), text.data() + text.size()};
    parser.keep_in_source = keep_in_source;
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

} // namespace

std::optional<ParsedArgs> parse_args_json(std::string_view text) {
    return parse(text, false);
}

CommandArgReader read_command_args(std::string_view command, CommandArgs args) {
    CommandArgReader reader;
    reader.command = std::string(command);
    if (std::holds_alternative<std::vector<std::uint8_t>>(args)) {
        reader.shape = CommandArgReader::Shape::bytes;
        return reader;
    }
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
