#include "common/private_folder.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/io_error.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t private_folder_mode = 0700;
// As many as the kernel follows for one path.
constexpr int max_links = 40;
// Another start may create the same folder at the same moment; the walk then looks again.
constexpr int max_creations = 3;

// ---- Who may write a folder on the way -------------------------------------------------------

// Everyone besides the owner who may write a folder, from its access ACL under its mask. A file
// system that keeps no ACL gives the one its mode stands for, so both are judged alike.
struct Writers {
    bool group = false; // the owning group
    bool others = false;
    std::vector<uid_t> users;  // named in the ACL
    std::vector<gid_t> groups; // named in the ACL
};

template <typename Id> Id qualifier(acl_entry_t entry) {
    void *id = acl_get_qualifier(entry);
    const Id value = id ? *static_cast<Id *>(id) : Id{};
    acl_free(id);
    return value;
}

Writers writers_from_acl(acl_t acl) {
    Writers writers;
    // A mask without write takes it from the owning group and every named entry, wherever it
    // stands in the list; the owner and others are outside it. No mask narrows nothing.
    bool mask_writes = true;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_permset_t perms = nullptr;
        if (acl_get_tag_type(entry, &tag) != 0) {
            continue;
        }
        // Permissions that cannot be read count as write.
        const bool writes =
            acl_get_permset(entry, &perms) != 0 || acl_get_perm(perms, ACL_WRITE) != 0;
        switch (tag) {
        case ACL_MASK:
            mask_writes = writes;
            break;
        case ACL_GROUP_OBJ:
            writers.group = writes;
            break;
        case ACL_OTHER:
            writers.others = writes;
            break;
        case ACL_USER:
            if (writes) {
                writers.users.push_back(qualifier<uid_t>(entry));
            }
            break;
        case ACL_GROUP:
            if (writes) {
                writers.groups.push_back(qualifier<gid_t>(entry));
            }
            break;
        default:
            break;
        }
    }
    if (!mask_writes) {
        writers.group = false;
        writers.users.clear();
        writers.groups.clear();
    }
    return writers;
}

// The folder's writers; an errno when its ACL cannot be read.
std::expected<Writers, int> writers_of(int fd, bool readable, const struct stat &info) {
    // A folder opened only to pass through (O_PATH) has its ACL read through its descriptor's
    // name, which leads to that very folder.
    acl_t acl =
        readable ? acl_get_fd(fd)
                 : acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_ACCESS);
    if (!acl && errno == ENOTSUP) {
        acl = acl_from_mode(info.st_mode);
    }
    if (!acl) {
        return std::unexpected(errno);
    }
    Writers writers = writers_from_acl(acl);
    acl_free(acl);
    return writers;
}

// What is wrong with a folder or link the walk found, and what the user can do about it.
struct Fault {
    std::string state; // as the end of "it …" or "the folder "…" above it …"
    FolderFix fix;
};

// Why a folder on the way lets someone other than the user or root change what lies below it.
std::optional<Fault> unsafe_on_the_way(int fd, bool readable, const struct stat &info, uid_t user) {
    if (info.st_uid != user && info.st_uid != 0) {
        return Fault{"belongs to another user (uid " + std::to_string(info.st_uid) + ")",
                     FolderFix::avoid};
    }
    // Others may add entries to a sticky folder, but not rename or remove those of ours.
    if ((info.st_mode & S_ISVTX) != 0) {
        return std::nullopt;
    }
    const auto writers = writers_of(fd, readable, info);
    if (!writers) {
        return Fault{"has an access list that cannot be read: " + io_error_text(writers.error()),
                     FolderFix::check};
    }
    if (writers->others) {
        return Fault{"can be written by others", FolderFix::narrow};
    }
    const AccountList &accounts = system_accounts();
    // Systems that give each user a group of their own create folders open to that group.
    if (writers->group && !group_is_users_alone(info.st_gid, user, accounts)) {
        return Fault{"can be written by its group (gid " + std::to_string(info.st_gid) +
                         "), which is not yours alone",
                     FolderFix::narrow};
    }
    for (const uid_t writer : writers->users) {
        if (writer != user && writer != 0) {
            return Fault{"can be written by another user (uid " + std::to_string(writer) +
                             ") through its access list",
                         FolderFix::narrow};
        }
    }
    for (const gid_t writer : writers->groups) {
        if (!group_is_users_alone(writer, user, accounts)) {
            return Fault{"can be written by a group (gid " + std::to_string(writer) +
                             ") through its access list, which is not yours alone",
                         FolderFix::narrow};
        }
    }
    return std::nullopt;
}

// ---- The walk --------------------------------------------------------------------------------

// A folder the walk stands in.
struct Reached {
    CheckedFolder folder; // its path: links resolved
    struct stat info {};
    bool readable = false; // else opened only to pass through (O_PATH)
    bool passed = false;   // found safe to have below it what the walk looks for
};

struct Step {
    std::string name;
    bool from_link = false; // named by a link's target, which must lead somewhere
};

bool names_nothing(const Step &step) {
    return step.name.empty() || step.name == ".";
}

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

// From "/" to a folder one name at a time, each opened in the folder before it without
// following a link; a link is read there and its target walked in turn, so what is checked is
// what is used. Each folder is judged before anything in it is opened or created.
enum class Action {
    make,    // missing folders are created, and the folder narrowed to its owner
    tighten, // nothing is created; the folder is narrowed to its owner
    check,   // nothing is created or changed; the folder must be its owner's alone already
};

class Walk {
public:
    Walk(fs::path folder, Action action, FolderCondition condition = {})
        : folder_(std::move(folder)), action_(action), condition_(std::move(condition)) {}

    std::expected<CheckedFolder, FolderRefusal> run() {
        std::error_code error;
        absolute_ = fs::absolute(folder_, error);
        if (error) {
            return refuse(folder_, "it cannot be reached: " + io_error_text(error.value()),
                          FolderFix::check);
        }
        for (const auto &part : absolute_.relative_path()) {
            steps_.push_back({part.string()});
        }
        Reached root;
        root.folder = CheckedFolder(open_folder(AT_FDCWD, "/", root.readable), "/");
        if (!root.folder || ::fstat(root.folder.fd(), &root.info) != 0) {
            return refuse(folder_, "it cannot be reached: " + io_error_text(errno),
                          FolderFix::check);
        }
        chain_.push_back(std::move(root));
        while (!steps_.empty()) {
            Step step = std::move(steps_.front());
            steps_.pop_front();
            if (names_nothing(step)) {
                continue;
            }
            if (step.name == "..") {
                if (chain_.size() > 1) {
                    chain_.pop_back();
                }
                continue;
            }
            if (auto why = judge_parent()) {
                return std::unexpected(std::move(*why));
            }
            auto outcome = enter(std::move(step));
            if (!outcome) {
                return std::unexpected(std::move(outcome.error()));
            }
            if (*outcome == Entered::nothing) {
                return CheckedFolder();
            }
        }
        return finish();
    }

private:
    enum class Entered { folder_or_link, nothing };
    using Refused = std::unexpected<FolderRefusal>;

    Reached &parent() { return chain_.back(); }

    // Whether no name is left to walk: the step just taken names the folder itself.
    bool at_last_name() const { return std::ranges::all_of(steps_, names_nothing); }

    Refused refuse(fs::path to_change, std::string reason, FolderFix fix) const {
        return Refused(FolderRefusal{folder_, std::move(reason), std::move(to_change), fix});
    }

    // About the folder itself: "it <state>", or, when it is a link, where the link leads. The
    // user changes it by the name it was given.
    Refused here(const fs::path &found, const std::string &state, FolderFix fix) const {
        return refuse(folder_,
                      last_was_link_ ? "it is a link to " + quoted_path(found) + ", which " + state
                                     : "it " + state,
                      fix);
    }

    Refused above(const fs::path &path, const std::string &state, FolderFix fix) const {
        return refuse(path, "the folder " + quoted_path(path) + " above it " + state, fix);
    }

    // About `at`, the folder itself when no name is left, else a folder on its way.
    Refused about(const fs::path &at, const std::string &state, FolderFix fix) const {
        return at_last_name() ? here(at, state, fix) : above(at, state, fix);
    }

    std::optional<FolderRefusal> judge_parent() {
        Reached &folder = parent();
        if (folder.passed) {
            return std::nullopt;
        }
        if (auto fault =
                unsafe_on_the_way(folder.folder.fd(), folder.readable, folder.info, user_)) {
            return above(folder.folder.path(), fault->state, fault->fix).error();
        }
        folder.passed = true;
        return std::nullopt;
    }

    std::expected<Entered, FolderRefusal> enter(Step step) {
        const fs::path at = parent().folder.path() / step.name;
        if (!step.from_link) {
            last_was_link_ = false;
        }
        Reached next;
        next.folder =
            CheckedFolder(open_folder(parent().folder.fd(), step.name.c_str(), next.readable), at);
        if (next.folder) {
            if (::fstat(next.folder.fd(), &next.info) != 0) {
                return about(at, "cannot be examined: " + io_error_text(errno), FolderFix::check);
            }
            chain_.push_back(std::move(next));
            creations_ = 0;
            return Entered::folder_or_link;
        }
        const int open_error = errno;
        struct stat entry {};
        if (::fstatat(parent().folder.fd(), step.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return about(at, "cannot be reached: " + io_error_text(errno), FolderFix::check);
            }
            return missing(step, at);
        }
        if (S_ISLNK(entry.st_mode)) {
            return follow_link(step, at, entry);
        }
        if (!S_ISDIR(entry.st_mode)) {
            if (at_last_name()) {
                return here(at, "is not a folder", FolderFix::replace);
            }
            return refuse(at, quoted_path(at) + " on its way is not a folder", FolderFix::replace);
        }
        // Another start made it between the two looks: it is opened and checked like any other.
        if (open_error == ENOENT && ++creations_ <= max_creations) {
            steps_.push_front(std::move(step));
            return Entered::folder_or_link;
        }
        return about(at, "cannot be opened: " + io_error_text(open_error), FolderFix::check);
    }

    std::expected<Entered, FolderRefusal> follow_link(const Step &step, const fs::path &at,
                                                      const struct stat &entry) {
        // A loop of links would otherwise be walked for ever.
        if (++links_ > max_links) {
            return about(at, "cannot be reached: " + io_error_text(ELOOP), FolderFix::check);
        }
        // In a sticky folder the link's owner may point it elsewhere at any moment.
        if ((parent().info.st_mode & S_ISVTX) != 0 && entry.st_uid != user_ && entry.st_uid != 0) {
            return refuse(at,
                          "the link " + quoted_path(at) +
                              " on its way belongs to another user (uid " +
                              std::to_string(entry.st_uid) + ")",
                          FolderFix::avoid);
        }
        const auto target = read_link(parent().folder.fd(), step.name);
        if (!target) {
            return about(at, "cannot be reached: " + io_error_text(errno), FolderFix::check);
        }
        last_was_link_ = at_last_name();
        const fs::path to(*target);
        if (to.is_absolute()) {
            chain_.resize(1);
        }
        std::vector<Step> spliced;
        for (const auto &part : to.relative_path()) {
            spliced.push_back({part.string(), true});
        }
        steps_.insert(steps_.begin(), spliced.begin(), spliced.end());
        return Entered::folder_or_link;
    }

    // How many of the names left, after a missing one, lead back out of it: up to and with the
    // ".." that takes the walk back where the missing name was asked for; 0 when none does.
    std::size_t cancelled_below_missing() const {
        int depth = 1;
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (names_nothing(steps_[i])) {
                continue;
            }
            depth += steps_[i].name == ".." ? -1 : 1;
            if (depth == 0) {
                return i + 1;
            }
        }
        return 0;
    }

    // Where the walk ends when `at` is missing and no ".." leads back out of it: every folder
    // below is one the walk creates, so no link can change the way.
    fs::path leads_to(const fs::path &at) const {
        fs::path path = at;
        for (const Step &rest : steps_) {
            if (!names_nothing(rest)) {
                path /= rest.name;
            }
        }
        return path.lexically_normal();
    }

    // `at` is not there: a link's target must be. A missing folder holds no link, so a ".."
    // that leads back out of it ends where the name was asked for, as the system would after
    // creating it; nothing is made for that. Otherwise the rest is created or ends the walk.
    std::expected<Entered, FolderRefusal> missing(const Step &step, const fs::path &at) {
        if (step.from_link) {
            if (last_was_link_) {
                return here(leads_to(at), "does not exist", FolderFix::check);
            }
            return above(at, "does not exist", FolderFix::check);
        }
        if (const std::size_t cancelled = cancelled_below_missing(); cancelled > 0) {
            steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(cancelled));
            return Entered::folder_or_link;
        }
        if (action_ != Action::make) {
            return Entered::nothing;
        }
        if (auto why = unmet(leads_to(at))) {
            return std::unexpected(std::move(*why));
        }
        if (::mkdirat(parent().folder.fd(), step.name.c_str(), private_folder_mode) != 0 &&
            (errno != EEXIST || ++creations_ > max_creations)) {
            return about(at, "cannot be created: " + io_error_text(errno), FolderFix::check);
        }
        // Made or found: either way it is opened and checked like any other.
        steps_.push_front(step);
        return Entered::folder_or_link;
    }

    // The condition on the path where the walk ends: judged before anything is created for it,
    // and again on the folder reached. A path is nothing the user changes by moving a folder.
    std::optional<FolderRefusal> unmet(const fs::path &path) const {
        if (!condition_) {
            return std::nullopt;
        }
        if (auto why = condition_(path)) {
            // Said of the path judged, where links or ".." made it differ from the name given.
            if ((path / "").lexically_normal() != (absolute_ / "").lexically_normal()) {
                *why = "it leads to " + quoted_path(path) + ": " + *why;
            }
            return refuse({}, std::move(*why), FolderFix::check).error();
        }
        return std::nullopt;
    }

    std::expected<CheckedFolder, FolderRefusal> finish() {
        Reached &reached = parent();
        const fs::path &path = reached.folder.path();
        if (reached.info.st_uid != user_) {
            return here(path,
                        "belongs to another user (uid " + std::to_string(reached.info.st_uid) + ")",
                        FolderFix::replace);
        }
        if (!reached.readable) {
            return here(path, "cannot be opened: " + io_error_text(EACCES), FolderFix::check);
        }
        if (auto why = unmet(path)) {
            return std::unexpected(std::move(*why));
        }
        const mode_t open_to = reached.info.st_mode & 077;
        if (open_to != 0 && action_ == Action::check) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", reached.info.st_mode & 07777);
            return here(path, std::string("is open to others (mode ") + mode + ")",
                        FolderFix::replace);
        }
        // An earlier version created its folders open to the group and others.
        if (open_to != 0 && ::fchmod(reached.folder.fd(), private_folder_mode) != 0) {
            return refuse(
                folder_, "its permissions cannot be narrowed to its owner: " + io_error_text(errno),
                FolderFix::check);
        }
        return std::move(reached.folder);
    }

    const fs::path folder_;
    fs::path absolute_; // the name given, from "/"
    const Action action_;
    const FolderCondition condition_;
    const uid_t user_ = ::geteuid();
    std::deque<Step> steps_;
    std::vector<Reached> chain_;
    int links_ = 0;
    int creations_ = 0;
    bool last_was_link_ = false; // the folder's own name was a link, followed to what comes now
};

} // namespace

CheckedFolder &CheckedFolder::operator=(CheckedFolder &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

CheckedFolder::~CheckedFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string quoted_path(const fs::path &path) {
    std::string text = "\"";
    for (const char c : path.native()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

std::string folder_refusal_text(const FolderRefusal &refusal) {
    return "The folder " + quoted_path(refusal.folder) + " is not used: " + refusal.reason +
           ". Nothing was changed or written there.";
}

std::string folder_refusal_advice(const FolderRefusal &refusal) {
    if (refusal.to_change.empty()) {
        return {};
    }
    const std::string name = quoted_path(refusal.to_change);
    switch (refusal.fix) {
    case FolderFix::replace:
        return "Move " + name + " aside, or make it a folder of your own";
    case FolderFix::narrow:
        return "Make " + name + " writable only by its owner";
    case FolderFix::avoid:
        return "Choose a place for it outside " + name;
    case FolderFix::check:
        break;
    }
    return "Check " + name;
}

std::expected<CheckedFolder, FolderRefusal> make_private_folder(const fs::path &folder,
                                                                const FolderCondition &condition) {
    return Walk(folder, Action::make, condition).run();
}

std::expected<CheckedFolder, FolderRefusal> tighten_folder(const fs::path &folder) {
    return Walk(folder, Action::tighten).run();
}

std::expected<CheckedFolder, FolderRefusal> check_folder(const fs::path &folder) {
    return Walk(folder, Action::check).run();
}

namespace {

AccountList name_service_accounts() {
    AccountList accounts;
    accounts.group_members = [](gid_t gid) -> std::optional<std::vector<std::string>> {
        std::vector<char> buffer(1 << 16);
        group entry{};
        group *found = nullptr;
        if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
            return std::nullopt;
        }
        std::vector<std::string> members;
        for (char **member = entry.gr_mem; member && *member; ++member) {
            members.emplace_back(*member);
        }
        return members;
    };
    accounts.user_name = [](uid_t uid) -> std::optional<std::string> {
        std::vector<char> buffer(1 << 14);
        passwd entry{};
        passwd *found = nullptr;
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
            return std::nullopt;
        }
        return entry.pw_name;
    };
    accounts.each_account = [](const std::function<void(uid_t, gid_t)> &each) {
        // The account list is walked through one cursor that the whole process shares.
        static std::mutex cursor;
        const std::lock_guard lock(cursor);
        std::vector<char> buffer(1 << 14);
        passwd entry{};
        passwd *next = nullptr;
        ::setpwent();
        int result = 0;
        while ((result = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next)) == 0 && next) {
            each(entry.pw_uid, entry.pw_gid);
        }
        ::endpwent();
        // The list ends with ENOENT; anything else (an entry too large to read, a name service
        // that failed) leaves accounts unread.
        return result == ENOENT;
    };
    return accounts;
}

} // namespace

const AccountList &system_accounts() {
    static const AccountList accounts = name_service_accounts();
    return accounts;
}

bool group_is_users_alone(gid_t gid, uid_t user, const AccountList &accounts) {
    const auto listed = accounts.group_members(gid);
    const auto name = accounts.user_name(user);
    if (!listed || !name) {
        return false;
    }
    int members = 0;
    for (const std::string &member : *listed) {
        if (member != *name) {
            return false;
        }
        ++members;
    }
    bool alone = true;
    const bool read_all = accounts.each_account([&](uid_t uid, gid_t primary) {
        if (primary == gid) {
            alone = alone && uid == user;
            ++members;
        }
    });
    return read_all && alone && members > 0;
}

} // namespace quorvel
