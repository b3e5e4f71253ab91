#include "google/drive_config.h"

namespace quorvel {
namespace {

// The UTF-8 length of a White_Space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(text[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
        return 1;
    }
    if (text.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (text.size() < 3) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {
        return 3; // U+1680
    }
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3; // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {
        return 3; // U+205F
    }
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {
        return 3; // U+3000
    }
    return 0;
}

// The start of the last character of `text` (UTF-8).
std::size_t last_char_start(std::string_view text) {
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        --i;
    }
    return i;
}

} // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    while (auto n = leading_space(text)) {
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const auto start = last_char_start(text);
        if (leading_space(text.substr(start)) != text.size() - start) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

DriveConfig drive_config_build(std::string_view built_in_id) {
    const auto id = trim_unicode_white_space(built_in_id);
    DriveConfig config;
    config.configured =
        id.size() >= google_client_id_suffix.size() &&
        id.substr(id.size() - google_client_id_suffix.size()) == google_client_id_suffix;
    config.clientId = std::string(id);
    config.scope = std::string(google_drive_scope);
    return config;
}

Json drive_config_json(const DriveConfig &config) {
    return JsonObjectWriter()
        .add_bool("configured", config.configured)
        .add_string("clientId", config.clientId)
        .add_string("scope", config.scope)
        .finish();
}

std::expected<Json, std::string> google_drive_config(const AppHandle &app) {
    return drive_config_json(drive_config_build(app.google_client_id));
}

} // namespace quorvel
