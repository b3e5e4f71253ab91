// The Drive reply readers (FileList, DriveFile, UserInfo) on arbitrary bytes; the first byte
// picks the reader. Wherever simdjson's DOM reader (at the same nesting limit) holds the reply,
// a reader working on its document must read the same record; where simdjson refuses it, the
// readers may take it only for numbers simdjson cannot represent (integers beyond 64 bits).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "google/drive_json.h"
#include "google/drive_requests.h"

namespace {

using simdjson::dom::element;

void fail(const char *why) {
    std::fputs(why, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A null counts as an absent value only when the field is optional. Otherwise the value must be a
// string. For example, "size":null resets out, while "id":null refuses.
bool dom_text(element value, std::optional<std::string> &out, bool optional) {
    if (value.is_null() && optional) {
        out.reset();
        return true;
    }
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
        return false;
    }
    out = std::string(text);
    return true;
}

// Each of the four keys may appear once. A duplicate or a wrong type refuses the whole file, and
// unknown keys are ignored. id and name are required; size and modifiedTime may be missing or
// null.
std::optional<quorvel::DriveFile> dom_drive_file(element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    quorvel::DriveFile file;
    std::optional<std::string> id, name;
    bool seen[4] = {};
    for (const auto field : object) {
        const std::string_view keys[] = {"id", "name", "size", "modifiedTime"};
        // targets lists destinations in the same order as keys, so index i ties a key to its
        // field. i >= 2 marks the last two fields as nullable.
        std::optional<std::string> *targets[] = {&id, &name, &file.size, &file.modified_time};
        for (int i = 0; i < 4; ++i) {
            if (field.key == keys[i]) {
                if (seen[i] || !dom_text(field.value, *targets[i], i >= 2)) {
                    return std::nullopt;
                }
                seen[i] = true;
            }
        }
    }
    if (!id || !name) {
        return std::nullopt;
    }
    file.id = *id;
    file.name = *name;
    return file;
}

// Both members are optional, so an object without "files" reads as an empty list. A single bad
// item, or a repeated member, refuses the whole list.
std::optional<quorvel::FileList> dom_file_list(element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    quorvel::FileList list;
    bool seen_token = false, seen_files = false;
    for (const auto field : object) {
        if (field.key == "nextPageToken") {
            if (seen_token || !dom_text(field.value, list.next_page_token, true)) {
                return std::nullopt;
            }
            seen_token = true;
        } else if (field.key == "files") {
            simdjson::dom::array array;
            if (seen_files || field.value.get_array().get(array) != simdjson::SUCCESS) {
                return std::nullopt;
            }
            seen_files = true;
            for (const element item : array) {
                auto file = dom_drive_file(item);
                if (!file) {
                    return std::nullopt;
                }
                list.files.push_back(*file);
            }
        }
    }
    return list;
}

// Only email is read, and it may be missing or null. Any other key is ignored, and a repeated
// email refuses the reply.
std::optional<quorvel::UserInfo> dom_user_info(element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    quorvel::UserInfo info;
    bool seen = false;
    for (const auto field : object) {
        if (field.key == "email") {
            if (seen || !dom_text(field.value, info.email, true)) {
                return std::nullopt;
            }
            seen = true;
        }
    }
    return info;
}

bool same(const quorvel::DriveFile &a, const quorvel::DriveFile &b) {
    return a.id == b.id && a.name == b.name && a.size == b.size &&
           a.modified_time == b.modified_time;
}

bool same(const quorvel::FileList &a, const quorvel::FileList &b) {
    if (a.next_page_token != b.next_page_token || a.files.size() != b.files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        if (!same(a.files[i], b.files[i])) {
            return false;
        }
    }
    return true;
}

bool same(const quorvel::UserInfo &a, const quorvel::UserInfo &b) {
    return a.email == b.email;
}

// Both readers must reach the same verdict, and when both accept, the records must be equal field
// by field.
template <typename Record>
void compare(const std::optional<Record> &mine, const std::optional<Record> &reference) {
    if (mine.has_value() != reference.has_value()) {
        fail("the readers disagree on the verdict");
    }
    if (mine && !same(*mine, *reference)) {
        fail("the readers read different records");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // An empty input has no selector byte, so there is nothing to test.
    if (size == 0) {
        return 0;
    }
    // The reply body is everything after the first byte, which only chooses the reader.
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    // The first byte modulo 3 picks the reader. For example, byte 5 gives 2, the user-info reader.
    const int reader = data[0] % 3;
    bool accepted = false;
    simdjson::dom::parser parser;
    // The capacity is body size plus one, with the Drive readers' nesting limit. Input whose
    // buffer cannot be allocated is skipped.
    if (parser.allocate(body.size() + 1, quorvel::drive_json_max_depth) != simdjson::SUCCESS) {
        return 0;
    }
    element root;
    const auto error = parser.parse(body).get(root);
    if (reader == 0) {
        auto list = quorvel::read_file_list(body);
        accepted = list.has_value();
        if (error == simdjson::SUCCESS) {
            compare(list, dom_file_list(root));
        }
    } else if (reader == 1) {
        auto file = quorvel::read_drive_file(body);
        accepted = file.has_value();
        if (error == simdjson::SUCCESS) {
            compare(file, dom_drive_file(root));
        }
    } else {
        auto info = quorvel::read_user_info(body);
        accepted = info.has_value();
        if (error == simdjson::SUCCESS) {
            compare(info, dom_user_info(root));
        }
    }
    // Where simdjson refuses the body, a reader may accept it only if the refusal was
    // NUMBER_ERROR.
    if (error != simdjson::SUCCESS && accepted && error != simdjson::NUMBER_ERROR) {
        std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error));
        fail("a reader accepts what simdjson refuses for another reason");
    }
    return 0;
}
