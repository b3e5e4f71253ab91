// The sync-file checks and the stored form on arbitrary bytes, against simdjson's DOM reader
// (at the same nesting limit): the envelope check agrees with it wherever it can hold the
// document, and accepts beyond it only numbers or escapes it cannot represent; what drive_put
// would upload is a sync file of this folder, writing it again changes nothing, and it is what
// the writer working on a parsed document makes of every body that reader takes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "google/drive_json.h"
#include "google/drive_sync.h"
#include "support/canonical_oracle.h"

namespace {

const std::string folder_id(43, 'F');

void fail(const char *why) {
    std::fputs(why, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

std::optional<simdjson::dom::element> last_member(simdjson::dom::object object,
                                                  std::string_view key) {
    std::optional<simdjson::dom::element> found;
    for (const auto field : object) {
        if (field.key == key) {
            found = field.value;
        }
    }
    return found;
}

bool is_type(simdjson::dom::object object, std::string_view key, simdjson::dom::element_type type) {
    auto value = last_member(object, key);
    return value && value->type() == type;
}

bool is_text(simdjson::dom::object object, std::string_view key, std::string_view text) {
    auto value = last_member(object, key);
    return value && value->is_string() && value->get_string().value_unsafe() == text;
}

// The envelope as the DOM reads it, each member by its last occurrence.
bool dom_envelope_ok(simdjson::dom::element root) {
    using simdjson::dom::element_type;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    auto schema = last_member(object, "schema");
    if (!schema || !((schema->type() == element_type::INT64 && schema->get_int64() == 1) ||
                     (schema->type() == element_type::UINT64 && schema->get_uint64() == 1))) {
        return false;
    }
    if (is_text(object, "format", "quorvel-drive-sync")) {
        return is_type(object, "clock", element_type::OBJECT) &&
               is_type(object, "nodes", element_type::OBJECT);
    }
    if (is_text(object, "format", "quorvel-drive-encrypted")) {
        return is_type(object, "kdf", element_type::OBJECT) &&
               is_type(object, "cipher", element_type::OBJECT) &&
               is_type(object, "data", element_type::STRING);
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    (void)quorvel::sync_file_name_valid(body);
    const bool checked = quorvel::sync_file_check(body);
    auto content = quorvel::sync_file_content(body, folder_id);

    simdjson::dom::parser parser;
    if (parser.allocate(size + folder_id.size() + 64, quorvel::drive_json_max_depth) !=
        simdjson::SUCCESS) {
        return 0;
    }
    simdjson::dom::element root;
    const auto error = parser.parse(body).get(root);
    if (error == simdjson::SUCCESS) {
        if (checked != dom_envelope_ok(root)) {
            fail("envelope verdicts differ");
        }
        if (checked) {
            std::string expected;
            quorvel::append_canonical_object_with(expected, root.get_object().value_unsafe(),
                                                  "folderId", folder_id);
            if (!content || *content != expected) {
                std::fprintf(stderr, "ours:     %s\nexpected: %s\n",
                             content ? content->c_str() : content.error().c_str(),
                             expected.c_str());
                fail("the stored form differs from the document writer's");
            }
        }
    } else if (checked && error != simdjson::NUMBER_ERROR && error != simdjson::STRING_ERROR &&
               error != simdjson::NUMBER_OUT_OF_RANGE) {
        std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error));
        fail("the check accepts what simdjson refuses for another reason");
    }
    if (content && !checked) {
        fail("a body the check refuses would be uploaded");
    }
    if (!content) {
        return 0;
    }
    if (!quorvel::sync_file_check(*content)) {
        fail("the stored form fails the check");
    }
    if (parser.parse(*content).get(root) != simdjson::SUCCESS || !dom_envelope_ok(root) ||
        !is_text(root.get_object().value_unsafe(), "folderId", folder_id)) {
        fail("the stored form is not a sync file of this folder");
    }
    std::string again;
    quorvel::append_canonical_json(again, root);
    if (again != *content) {
        fail("writing the stored form again changes it");
    }
    return 0;
}
