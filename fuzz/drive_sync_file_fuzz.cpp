// The sync-file checks and the stored form on arbitrary bytes: what drive_put would upload is
// a sync file of this folder, writing it again changes nothing, and it is what the writer
// working on a parsed document makes of every body that parser takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "google/drive_json.h"
#include "google/drive_sync.h"
#include "support/canonical_oracle.h"

namespace {
const std::string folder_id(43, 'F');
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    (void)quorvel::sync_file_name_valid(body);
    auto content = quorvel::sync_file_content(body, folder_id);
    auto parser = quorvel::drive_json_parser();
    auto document = quorvel::drive_json_parse(parser, body);
    if (!document.error() && quorvel::sync_file_check(document.value_unsafe())) {
        std::string expected;
        quorvel::append_canonical_object_with(
            expected, document.value_unsafe().get_object().value_unsafe(), "folderId", folder_id);
        if (!content || *content != expected) {
            std::abort();
        }
    }
    if (!content) {
        return 0;
    }
    auto parsed = quorvel::drive_json_parse(parser, *content);
    if (parsed.error() || !quorvel::sync_file_check(parsed.value_unsafe())) {
        std::abort();
    }
    auto folder =
        quorvel::json_member_last(parsed.value_unsafe().get_object().value_unsafe(), "folderId");
    if (!folder || !folder->is_string() || folder->get_string().value_unsafe() != folder_id) {
        std::abort();
    }
    std::string again;
    quorvel::append_canonical_json(again, parsed.value_unsafe());
    if (again != *content) {
        std::abort();
    }
    return 0;
}
