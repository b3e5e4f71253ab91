#include "common/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace quorvel {
namespace {

constexpr mode_t private_folder_mode = 0700;

bool tighten(const std::filesystem::path &folder, const struct stat &info) {
    if (!S_ISDIR(info.st_mode)) {
        return false;
    }
    if ((info.st_mode & 077) == 0) {
        return true;
    }
    // An earlier version created its folders open to the group and others.
    return ::chmod(folder.c_str(), private_folder_mode) == 0;
}

} // namespace

bool make_private_folder(const std::filesystem::path &folder) {
    // Walk up to the first folder that exists; everything below it is ours to create.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder;
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return false;
        }
        missing.push_back(at);
        std::filesystem::path parent = at.parent_path();
        if (parent.empty()) {
            break; // a relative path below the working folder
        }
        if (parent == at) {
            return false;
        }
        at = std::move(parent);
    }
    for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
        // Another start may create the same folder at the same moment.
        if (::mkdir(next->c_str(), private_folder_mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    if (!missing.empty() && ::stat(folder.c_str(), &info) != 0) {
        return false;
    }
    return tighten(folder, info);
}

bool tighten_folder(const std::filesystem::path &folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    return !S_ISDIR(info.st_mode) || tighten(folder, info);
}

} // namespace quorvel
