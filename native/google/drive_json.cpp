/*
 * Thin wrappers over the generic JSON scanner that fix the Drive depth limit and value checking,
 * and that unwrap member names and string tokens.
 */
#include "google/drive_json.h"

namespace quorvel {

std::optional<JsonScan> drive_json_scan(std::string_view text, DriveJsonValues values,
                                        const std::function<void(JsonMember &)> &on_member) {
    JsonScanOptions options;
    // Each Drive scan uses the same depth limit, and `values` only chooses whether texts and
    // numbers must be representable.
    options.max_depth = drive_json_max_depth;
    options.representable = values == DriveJsonValues::representable;
    return json_scan(text, options, on_member);
}

std::string_view json_member_name(const JsonMember &member, std::string &scratch) {
    if (!member.key_escaped) {
        // The key token keeps its quotes: "id" with quotes is 4 bytes, and substr(1, 2) gives id.
        return member.key.substr(1, member.key.size() - 2);
    }
    scratch.clear();
    json_decode_string(member.key, scratch);
    // The view points into scratch, so it stays valid only until scratch is reused for the next
    // escaped name.
    return scratch;
}

bool json_token_text_is(std::string_view token, std::string_view text) {
    if (token.empty() || json_kind(token) != JsonKind::string) {
        return false;
    }
    const std::string_view inner = token.substr(1, token.size() - 2);
    // Without a backslash the raw bytes are the text, so decoding is skipped.
    if (inner.find('\\') == std::string_view::npos) {
        return inner == text;
    }
    std::string decoded;
    json_decode_string(token, decoded);
    return decoded == text;
}

} // namespace quorvel
