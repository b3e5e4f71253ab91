// The folder marker reader on arbitrary bytes: an accepted identity is always 43 characters
// of the identity alphabet, and the marker this program writes for it reads back the same.
// Wherever simdjson's DOM reader (at the same nesting limit) holds the content, a reader
// working on its document gives the same identity or the same failure; where simdjson refuses
// it, the marker is damaged unless it holds numbers simdjson cannot represent.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "google/drive_connect.h"
#include "google/drive_connection.h"
#include "google/drive_json.h"

namespace {

void fail(const char *why) {
    std::fputs(why, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

std::expected<std::string, quorvel::FolderMarkerError> dom_marker(simdjson::dom::element root) {
    using quorvel::FolderMarkerError;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return std::unexpected(FolderMarkerError::invalid);
    }
    std::optional<simdjson::dom::element> id, format;
    for (const auto field : object) {
        if (field.key == "id") {
            id = field.value;
        } else if (field.key == "format") {
            format = field.value;
        }
    }
    std::string_view id_text, format_text;
    if (!id || id->get_string().get(id_text) != simdjson::SUCCESS || id_text.size() != 43 ||
        !format || format->get_string().get(format_text) != simdjson::SUCCESS ||
        format_text != "quorvel-folder" || quorvel::drive_id_bad_char(id_text)) {
        return std::unexpected(FolderMarkerError::invalid);
    }
    return std::string(id_text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string content(reinterpret_cast<const char *>(data), size);
    auto id = quorvel::read_folder_marker(content);

    simdjson::dom::parser parser;
    if (parser.allocate(size + 1, quorvel::drive_json_max_depth) == simdjson::SUCCESS) {
        simdjson::dom::element root;
        const auto error = parser.parse(content).get(root);
        if (error == simdjson::SUCCESS) {
            if (id != dom_marker(root)) {
                fail("the readers disagree");
            }
        } else if ((id || id.error() != quorvel::FolderMarkerError::damaged) &&
                   error != simdjson::NUMBER_ERROR) {
            std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error));
            fail("a marker simdjson refuses for another reason is not damaged");
        }
    }
    if (!id) {
        return 0;
    }
    if (id->size() != 43 || quorvel::drive_id_bad_char(*id)) {
        fail("an identity outside the alphabet");
    }
    auto again = quorvel::read_folder_marker(quorvel::folder_marker_serialize(*id));
    if (!again || *again != *id) {
        fail("the written marker reads back differently");
    }
    return 0;
}
