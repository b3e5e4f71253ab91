// The backup check must never read out of bounds, and it must agree with simdjson's DOM reader
// (at the same nesting limit) wherever that reader can hold the document: what simdjson takes
// is valid JSON with the same envelope verdict, and what simdjson refuses but the check takes
// holds only numbers or escapes that a 64-bit reader cannot represent.
#include "backup/local_backup.h"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void fail(const char *why) {
    std::fputs(why, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// The envelope as the DOM reads it, each member by its last occurrence.
bool dom_envelope_ok(simdjson::dom::element root) {
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    bool format = false, schema = false, created_at = false, data = false;
    for (const auto field : object) {
        if (field.key == "format") {
            std::string_view text;
            format = field.value.get_string().get(text) == simdjson::SUCCESS &&
                     text == "quorvel-local-backup";
        } else if (field.key == "schema") {
            schema = field.value.type() == simdjson::dom::element_type::INT64 &&
                     field.value.get_int64().value_unsafe() == 1;
        } else if (field.key == "createdAt") {
            created_at = field.value.is_string();
        } else if (field.key == "data") {
            data = field.value.is_object();
        }
    }
    return format && schema && created_at && data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto checked = quorvel::local_backup_check(text);
    const bool invalid_json = !checked && checked.error() == "Backup data is invalid JSON.";
    if (!checked && !invalid_json && checked.error() != "Backup data has an unsupported format.") {
        fail("unexpected check text");
    }

    simdjson::dom::parser parser;
    if (parser.allocate(size + 1, quorvel::local_backup_max_depth) != simdjson::SUCCESS) {
        return 0;
    }
    simdjson::dom::element root;
    const auto error = parser.parse(text).get(root);
    if (error == simdjson::SUCCESS) {
        if (invalid_json) {
            fail("simdjson accepts what the check calls invalid JSON");
        }
        if (checked.has_value() != dom_envelope_ok(root)) {
            fail("envelope verdicts differ");
        }
    } else if (!invalid_json && error != simdjson::NUMBER_ERROR &&
               error != simdjson::STRING_ERROR && error != simdjson::NUMBER_OUT_OF_RANGE) {
        std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error));
        fail("the check accepts what simdjson refuses for another reason");
    }
    return 0;
}
