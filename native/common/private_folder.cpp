#include "common/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/io_error.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t private_folder_mode = 0700;

std::unexpected<FolderRefusal> refuse(const fs::path &folder, std::string reason) {
    return std::unexpected(FolderRefusal{folder, std::move(reason)});
}

std::string quoted(const fs::path &path) {
    return "\"" + path.string() + "\"";
}

// "it <state>", or for a link, where it leads and that the folder there <state>.
std::string about(const fs::path &folder, const std::string &state) {
    std::error_code error;
    if (!fs::is_symlink(folder, error)) {
        return "it " + state;
    }
    fs::path target = fs::canonical(folder, error);
    if (error) {
        target = fs::read_symlink(folder, error);
    }
    return "it is a link to " + quoted(target) + ", which " + state;
}

std::string open_failure(const fs::path &folder, int error) {
    struct stat info {};
    switch (error) {
    case ENOTDIR:
        return ::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)
                   ? about(folder, "is not a folder")
                   : "a part of its path is not a folder";
    case ENOENT:
        return about(folder, "does not exist");
    default:
        return "it cannot be opened: " + io_error_text(error);
    }
}

// Checks and tightens the folder behind `fd`, the one just opened, so that a folder swapped in
// meanwhile at the same path is neither judged nor changed.
std::expected<void, FolderRefusal> claim(const fs::path &folder, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return refuse(folder, "it cannot be examined: " + io_error_text(errno));
    }
    if (info.st_uid != ::geteuid()) {
        return refuse(folder, about(folder, "belongs to another user (uid " +
                                                std::to_string(info.st_uid) + ")"));
    }
    // An earlier version created its folders open to the group and others.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, private_folder_mode) != 0) {
        return refuse(folder,
                      "its permissions cannot be narrowed to its owner: " + io_error_text(errno));
    }
    return {};
}

// Opens `folder` (following links) and claims it. `missing_passes`: a missing folder is fine.
std::expected<void, FolderRefusal> open_and_claim(const fs::path &folder, bool missing_passes) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat entry {};
        // A link that leads nowhere is not a missing folder: the user put it there.
        if (error == ENOENT && missing_passes && ::lstat(folder.c_str(), &entry) != 0) {
            return {};
        }
        return refuse(folder, open_failure(folder, error));
    }
    auto claimed = claim(folder, fd);
    ::close(fd);
    return claimed;
}

} // namespace

std::string folder_refusal_text(const FolderRefusal &refusal) {
    return "The folder " + quoted(refusal.folder) + " is not used: " + refusal.reason +
           ". Nothing was changed or written there.";
}

std::expected<void, FolderRefusal> make_private_folder(const fs::path &folder) {
    // Walk up to the first folder that exists; everything below it is ours to create.
    std::vector<fs::path> missing;
    fs::path at = folder;
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
        if (errno == ENOTDIR) {
            return refuse(folder, "a part of its path is not a folder");
        }
        if (errno != ENOENT) {
            return refuse(folder, "it cannot be reached: " + io_error_text(errno));
        }
        missing.push_back(at);
        fs::path parent = at.parent_path();
        if (parent.empty()) {
            break; // a relative path below the working folder
        }
        if (parent == at) {
            return refuse(folder, "it cannot be created: its root does not exist");
        }
        at = std::move(parent);
    }
    for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
        // Another start may create the same folder at the same moment; the claim below still
        // decides whether the one that stands there is ours.
        if (::mkdir(next->c_str(), private_folder_mode) != 0 && errno != EEXIST) {
            const std::string error = io_error_text(errno);
            return refuse(folder, *next == folder ? "it cannot be created: " + error
                                                  : "the folder " + quoted(*next) +
                                                        " above it cannot be created: " + error);
        }
    }
    return open_and_claim(folder, false);
}

std::expected<void, FolderRefusal> tighten_folder(const fs::path &folder) {
    return open_and_claim(folder, true);
}

} // namespace quorvel
