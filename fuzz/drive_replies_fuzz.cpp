// The Drive reply readers (FileList, DriveFile, UserInfo) on arbitrary bytes; the first byte
// picks the reader. What a reader accepts must hold together.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "google/drive_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto list = quorvel::read_file_list(body);
        if (list && list->files.size() > body.size()) {
            std::abort(); // every listed file takes bytes of the reply
        }
        break;
    }
    case 1: {
        auto file = quorvel::read_drive_file(body);
        if (file && file->id.size() + file->name.size() > body.size()) {
            std::abort();
        }
        break;
    }
    default: {
        auto info = quorvel::read_user_info(body);
        if (info && info->email && info->email->size() > body.size()) {
            std::abort();
        }
        break;
    }
    }
    return 0;
}
