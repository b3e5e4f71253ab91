#include "common/private_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/io_error.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t private_folder_mode = 0700;
// As many as the kernel follows for one path.
constexpr int max_links = 40;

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

std::string above(const fs::path &path, const std::string &state) {
    return "the folder " + quoted(path) + " above it " + state;
}

// Whether `user` is the only member of group `gid`: the primary group of no other account and
// named by nobody else in its member list. A group without members is not taken as the user's:
// such groups usually belong to programs that run with them.
bool group_is_users_alone(gid_t gid, uid_t user) {
    // The account list is walked through one cursor that the whole process shares.
    static std::mutex accounts;
    const std::lock_guard lock(accounts);
    std::vector<char> buffer(1 << 16);
    group grp{};
    group *found_group = nullptr;
    if (::getgrgid_r(gid, &grp, buffer.data(), buffer.size(), &found_group) != 0 || !found_group) {
        return false;
    }
    std::vector<char> user_buffer(1 << 14);
    passwd me{};
    passwd *found_me = nullptr;
    if (::getpwuid_r(user, &me, user_buffer.data(), user_buffer.size(), &found_me) != 0 ||
        !found_me) {
        return false;
    }
    int members = 0;
    for (char **member = grp.gr_mem; member && *member; ++member) {
        if (std::string_view(*member) != me.pw_name) {
            return false;
        }
        ++members;
    }
    std::vector<char> entry_buffer(1 << 14);
    passwd entry{};
    passwd *next = nullptr;
    bool alone = true;
    ::setpwent();
    int result = 0;
    while ((result = ::getpwent_r(&entry, entry_buffer.data(), entry_buffer.size(), &next)) == 0 &&
           next) {
        if (entry.pw_gid == gid) {
            if (entry.pw_uid != user) {
                alone = false;
                break;
            }
            ++members;
        }
    }
    ::endpwent();
    // An entry too large to read could be another member.
    return alone && result != ERANGE && members > 0;
}

// Why a folder on the way lets someone other than the user or root change what lies below it.
std::optional<std::string> unsafe_on_the_way(const struct stat &info, uid_t user) {
    if (info.st_uid != user && info.st_uid != 0) {
        return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    // Others may add entries to a sticky folder, but not rename or remove those of ours.
    if ((info.st_mode & S_ISVTX) != 0) {
        return std::nullopt;
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return "can be written by others";
    }
    // Systems that give each user a group of their own create folders open to that group.
    if ((info.st_mode & S_IWGRP) != 0 && !group_is_users_alone(info.st_gid, user)) {
        return "can be written by its group (gid " + std::to_string(info.st_gid) +
               "), which is not yours alone";
    }
    return std::nullopt;
}

// A folder the walk stands in.
struct Reached {
    CheckedFolder folder;
    struct stat info {};
    fs::path path;         // links resolved
    bool readable = false; // else opened only to pass through (O_PATH)
    bool passed = false;   // found safe to have below it what the walk looks for
};

// Opens folder `name` in `parent` without following a link in its place: for reading, or only
// as a place to pass through when the user may enter but not list it.
int open_folder(int parent, const char *name, bool &readable) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES) {
        fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

std::optional<std::string> read_link(int parent, const std::string &name) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t size = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (size < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(size) < target.size()) {
            target.resize(static_cast<std::size_t>(size));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

struct Step {
    std::string name;
    bool from_link = false; // named by a link's target, which must lead somewhere
};

// From "/" to `folder` one name at a time, each opened in the folder before it without following
// a link; a link is read there and its target walked in turn, so what is checked is what is
// used. Each folder is judged before anything in it is opened or created; a missing one is
// created 0700 when `create`, else the walk ends with no folder.
std::expected<CheckedFolder, FolderRefusal> walk(const fs::path &folder, bool create) {
    const uid_t user = ::geteuid();
    std::error_code error;
    const fs::path absolute = fs::absolute(folder, error);
    if (error) {
        return refuse(folder, "it cannot be reached: " + io_error_text(error.value()));
    }
    std::deque<Step> steps;
    for (const auto &part : absolute.relative_path()) {
        steps.push_back({part.string()});
    }
    const auto last_step = [&steps] {
        for (const Step &step : steps) {
            if (!step.name.empty() && step.name != ".") {
                return false;
            }
        }
        return true;
    };

    std::vector<Reached> chain(1);
    chain[0].path = "/";
    chain[0].folder = CheckedFolder(open_folder(AT_FDCWD, "/", chain[0].readable));
    if (!chain[0].folder || ::fstat(chain[0].folder.fd(), &chain[0].info) != 0) {
        return refuse(folder, "it cannot be reached: " + io_error_text(errno));
    }
    int links = 0;
    int creations = 0;
    while (!steps.empty()) {
        const Step step = std::move(steps.front());
        steps.pop_front();
        if (step.name.empty() || step.name == ".") {
            continue;
        }
        if (step.name == "..") {
            if (chain.size() > 1) {
                chain.pop_back();
            }
            continue;
        }
        Reached &parent = chain.back();
        const fs::path at = parent.path / step.name;
        const bool last = last_step();
        if (!parent.passed) {
            if (auto why = unsafe_on_the_way(parent.info, user)) {
                return refuse(folder, above(parent.path, *why));
            }
            parent.passed = true;
        }
        Reached next;
        next.folder =
            CheckedFolder(open_folder(parent.folder.fd(), step.name.c_str(), next.readable));
        if (next.folder) {
            if (::fstat(next.folder.fd(), &next.info) != 0) {
                return refuse(folder, "it cannot be examined: " + io_error_text(errno));
            }
            next.path = at;
            chain.push_back(std::move(next));
            creations = 0;
            continue;
        }
        const int open_error = errno;
        struct stat entry {};
        if (::fstatat(parent.folder.fd(), step.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(entry.st_mode)) {
                if (++links > max_links) {
                    return refuse(folder, "it cannot be reached: " + io_error_text(ELOOP));
                }
                // In a sticky folder the link's owner may point it elsewhere at any moment.
                if ((parent.info.st_mode & S_ISVTX) != 0 && entry.st_uid != user &&
                    entry.st_uid != 0) {
                    return refuse(folder, "the link " + quoted(at) +
                                              " on its way belongs to another user (uid " +
                                              std::to_string(entry.st_uid) + ")");
                }
                const auto target = read_link(parent.folder.fd(), step.name);
                if (!target) {
                    return refuse(folder, "it cannot be reached: " + io_error_text(errno));
                }
                const fs::path to(*target);
                if (to.is_absolute()) {
                    chain.resize(1);
                }
                std::vector<Step> spliced;
                for (const auto &part : to.relative_path()) {
                    spliced.push_back({part.string(), true});
                }
                steps.insert(steps.begin(), spliced.begin(), spliced.end());
                continue;
            }
            if (!S_ISDIR(entry.st_mode)) {
                return refuse(folder, last ? about(folder, "is not a folder")
                                           : "a part of its path is not a folder");
            }
            const std::string why = "cannot be opened: " + io_error_text(open_error);
            return refuse(folder, last ? "it " + why : above(at, why));
        }
        if (errno != ENOENT) {
            const std::string why = "cannot be reached: " + io_error_text(errno);
            return refuse(folder, last ? "it " + why : above(at, why));
        }
        if (step.from_link) {
            return refuse(folder,
                          last ? about(folder, "does not exist") : above(at, "does not exist"));
        }
        if (!create) {
            return CheckedFolder();
        }
        // Another start may create the same folder at the same moment; the walk then checks the
        // one that stands there like any other.
        if (::mkdirat(parent.folder.fd(), step.name.c_str(), private_folder_mode) != 0 &&
            (errno != EEXIST || ++creations > 3)) {
            const std::string why = "cannot be created: " + io_error_text(errno);
            return refuse(folder, last ? "it " + why : above(at, why));
        }
        steps.push_front(step);
    }

    Reached &reached = chain.back();
    if (reached.info.st_uid != user) {
        return refuse(folder, about(folder, "belongs to another user (uid " +
                                                std::to_string(reached.info.st_uid) + ")"));
    }
    if (!reached.readable) {
        return refuse(folder, "it cannot be opened: " + io_error_text(EACCES));
    }
    // An earlier version created its folders open to the group and others.
    if ((reached.info.st_mode & 077) != 0 &&
        ::fchmod(reached.folder.fd(), private_folder_mode) != 0) {
        return refuse(folder,
                      "its permissions cannot be narrowed to its owner: " + io_error_text(errno));
    }
    return std::move(reached.folder);
}

} // namespace

CheckedFolder &CheckedFolder::operator=(CheckedFolder &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

CheckedFolder::~CheckedFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string folder_refusal_text(const FolderRefusal &refusal) {
    return "The folder " + quoted(refusal.folder) + " is not used: " + refusal.reason +
           ". Nothing was changed or written there.";
}

std::expected<CheckedFolder, FolderRefusal> make_private_folder(const fs::path &folder) {
    return walk(folder, true);
}

std::expected<CheckedFolder, FolderRefusal> tighten_folder(const fs::path &folder) {
    return walk(folder, false);
}

} // namespace quorvel
