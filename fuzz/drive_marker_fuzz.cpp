// The folder marker reader on arbitrary bytes: an accepted identity is always 43 characters
// of the identity alphabet, and the marker this program writes for it reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "google/drive_connect.h"
#include "google/drive_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    auto id = quorvel::read_folder_marker(content);
    if (!id) {
        return 0;
    }
    if (id->size() != 43 || quorvel::drive_id_bad_char(*id)) {
        std::abort();
    }
    auto again = quorvel::read_folder_marker(quorvel::folder_marker_serialize(*id));
    if (!again || *again != *id) {
        std::abort();
    }
    return 0;
}
