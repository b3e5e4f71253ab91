#pragma once
// Reading one command's arguments from the page: strict JSON, each key read on its own, with
// the argument messages the page shows ("invalid args `KEY` for command `CMD`: …").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"

namespace quorvel {

// One top-level member's value. Nested arrays and objects are validated but not kept.
struct ArgValue {
    enum class Kind {
        null,
        boolean,
        unsigned_integer,
        negative_integer,
        floating,
        string,
        array,
        object
    };
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;
    std::int64_t negative_integer = 0;
    double floating = 0;
    std::string text; // the unescaped string
    // A string without escapes may stay in the reader's source text instead of `text`.
    bool in_source = false;
    std::size_t source_offset = 0, source_length = 0;
};

struct ArgMember {
    std::string key;
    ArgValue value;
};

// The parsed arguments of one call. `shape` says what the page sent: an object, any other
// JSON value (or text that is not JSON at all), or a bytes payload.
struct CommandArgReader {
    enum class Shape { object, not_object, bytes };
    std::string command;
    Shape shape = Shape::not_object;
    std::vector<ArgMember> members;
    std::string source; // the arguments text, which plain strings point into
};

// Parses the call's arguments once; never fails (what is wrong shows when a key is read).
CommandArgReader read_command_args(std::string_view command, CommandArgs args);

// Each read gives the value or the full argument message. A text value is moved out, so a key
// is read once.
std::expected<std::string, std::string> arg_text(CommandArgReader &reader, std::string_view key);
std::expected<bool, std::string> arg_bool(CommandArgReader &reader, std::string_view key);
std::expected<std::uint64_t, std::string> arg_u64(CommandArgReader &reader, std::string_view key);

// Strict JSON of an arguments text: nullopt when it is not valid JSON (UTF-8, nesting limit,
// numbers in range). A valid non-object gives an empty member list with `is_object` false.
struct ParsedArgs {
    bool is_object = false;
    std::vector<ArgMember> members;
};
std::optional<ParsedArgs> parse_args_json(std::string_view text);

// A floating-point number as the argument messages show it: shortest round trip, ".0" on
// whole values, exponent form from 1e16 up and below 1e-5.
std::string format_arg_float(double value);

} // namespace quorvel
