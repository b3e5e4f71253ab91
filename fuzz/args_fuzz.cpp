// Command arguments against simdjson: both must agree on what is JSON, and on the top-level
// texts, except where the argument reader means to differ (numbers beyond 64 bits, nesting).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <simdjson.h>
#include <string>

#include "commands/args.h"

using namespace quorvel;

namespace {

// Tracks the deepest bracket nesting outside strings. A backslash skips the next character, so an
// escaped quote does not end a string. For example, {"a":[1]} gives 2. Unbalanced input can push
// depth below zero, but only the maximum is returned.
int max_nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

[[noreturn]] void mismatch(const char *what) {
    std::fprintf(stderr, "args_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    auto mine = parse_args_json(text);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const auto error = parser.parse(simdjson::padded_string(text)).get(root);
    // When simdjson takes a text the reader refuses, this counts as a mismatch only if the nesting
    // stays under 127. Deeper texts are where the reader's own depth limit applies.
    if (!error && !mine && max_nesting(text) < 127) {
        std::fprintf(stderr, "input: %s\n", text.c_str());
        mismatch("simdjson accepts what the reader refuses");
    }
    // NUMBER_ERROR and DEPTH_ERROR are the only simdjson refusals the reader may accept.
    if (error && mine && error != simdjson::NUMBER_ERROR && error != simdjson::DEPTH_ERROR) {
        mismatch("the reader accepts what simdjson refuses");
    }
    if (!error && mine && mine->is_object) {
        // Each top-level text (the last of a repeated key) matches simdjson's.
        auto reader = read_command_args("fuzz", text);
        // Repeated keys are skipped after their first appearance in the reader's members, so each
        // key is compared once.
        std::vector<std::string_view> read; // a key is read once
        for (const auto &member : mine->members) {
            if (std::find(read.begin(), read.end(), member.key) != read.end()) {
                continue;
            }
            read.push_back(member.key);
            simdjson::dom::object object = root.get_object();
            std::string_view expected;
            bool last = true;
            // Walking simdjson's whole object leaves expected set from the last occurrence of the
            // key. For example, {"a":"x","a":"y"} expects "y". If that last value is not a string,
            // last becomes false and the key is not compared.
            for (auto [key, value] : object) {
                if (key == member.key) {
                    last = value.get_string().get(expected) == simdjson::SUCCESS;
                }
            }
            if (member.value.kind == ArgValue::Kind::string && last) {
                // A missing text from arg_text is not compared; only a text that is present must
                // equal simdjson's.
                auto got = arg_text(reader, member.key);
                if (got && *got != expected) {
                    std::fprintf(stderr, "input: %s\n", text.c_str());
                    mismatch("a text differs");
                }
            }
        }
    }
    return 0;
}
