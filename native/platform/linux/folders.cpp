#include "platform/folders.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace quorvel {
namespace {

constexpr const char *backups_name = "automatic-backups";
constexpr const char *xdg_variables[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

// The user's home folder: HOME when it holds an absolute path, else the account's.
std::optional<std::filesystem::path> home_folder() {
    if (const char *home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home);
    }
    std::vector<char> buffer(1 << 14);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        entry.pw_dir && *entry.pw_dir == '/') {
        return std::filesystem::path(entry.pw_dir);
    }
    return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::optional<std::filesystem::path> xdg_home(const char *variable, const char *fallback) {
    if (const char *value = std::getenv(variable); value && *value == '/') {
        return std::filesystem::path(value);
    }
    if (auto home = home_folder()) {
        return *home / fallback;
    }
    return std::nullopt;
}

// The longest path of a web view folder. Below the data folder the pages' IndexedDB takes 197
// more bytes, and its database (SQLite, which takes paths of under 512 bytes) does not open
// beyond 315: the pages would then run and keep nothing. Some room is left to spare.
constexpr std::size_t web_view_folder_max = 300;

} // namespace

std::optional<std::string> web_view_cannot_take(const std::filesystem::path &folder) {
    // The web view reads file names as text; a name it cannot convert becomes an empty one,
    // which then stands for the working folder.
    gchar *text = g_filename_to_utf8(folder.c_str(), -1, nullptr, nullptr, nullptr);
    const bool readable = text != nullptr;
    g_free(text);
    if (!readable) {
        return "its path is not valid UTF-8, which the web view needs";
    }
    if (folder.native().size() > web_view_folder_max) {
        return "its path is too long for the web view (" + std::to_string(folder.native().size()) +
               " bytes; at most " + std::to_string(web_view_folder_max) + ")";
    }
    return std::nullopt;
}

namespace {

std::function<std::optional<std::filesystem::path>()>
app_folder(const char *variable, const char *fallback, std::string identifier) {
    return [=]() -> std::optional<std::filesystem::path> {
        auto base = xdg_home(variable, fallback);
        if (!base) {
            return std::nullopt;
        }
        return *base / identifier;
    };
}

std::optional<std::filesystem::path>
resolve(const std::function<std::optional<std::filesystem::path>()> &look_up) {
    return look_up ? look_up() : std::nullopt;
}

// The folders the web view writes into directly: the backups have their own check, and a
// link leads out of the data folder to what is not the program's to change.
void tighten_folders_inside(const std::filesystem::path &data) {
    std::error_code error;
    for (std::filesystem::directory_iterator inside(data, error), end; !error && inside != end;
         inside.increment(error)) {
        std::error_code entry_error;
        if (inside->path().filename() != backups_name && !inside->is_symlink(entry_error) &&
            inside->is_directory(entry_error)) {
            // Another user's folder in here is not ours to change; the data folder around it
            // is private, so nobody else reaches it now.
            (void)tighten_folder(inside->path());
        }
    }
}

} // namespace

AppFolders system_app_folders(std::string_view identifier) {
    return {app_folder("XDG_CONFIG_HOME", ".config", std::string(identifier)),
            app_folder("XDG_DATA_HOME", ".local/share", std::string(identifier)),
            app_folder("XDG_CACHE_HOME", ".cache", std::string(identifier))};
}

namespace {

// Read between fork and exec, where only async-signal-safe calls are allowed: a plain number.
std::optional<mode_t> given_file_mask;

// The values the process replaced, as it was given them.
std::vector<EnvironmentValue> &given_environment() {
    static std::vector<EnvironmentValue> given;
    return given;
}

} // namespace

void keep_new_files_private() {
    const mode_t was = ::umask(077);
    if (!given_file_mask) {
        given_file_mask = was;
    }
}

void give_back_file_mask(void *) {
    if (given_file_mask) {
        ::umask(*given_file_mask);
    }
}

void drop_relative_xdg_values() {
    for (const char *variable : xdg_variables) {
        if (const char *value = std::getenv(variable); value && *value != '/') {
            set_for_libraries(variable, nullptr);
        }
    }
}

void set_for_libraries(const char *name, const char *value) {
    auto &given = given_environment();
    if (std::ranges::none_of(given, [name](const auto &noted) { return noted.name == name; })) {
        const char *was = std::getenv(name);
        given.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

void keep_library_files_in(StartFolders &folders,
                           const std::optional<std::filesystem::path> &runtime) {
    if (folders.web_view && !runtime) {
        // Its sandbox would put them in an unchecked folder, or stop the program. Nothing is
        // to be moved in the temporary folder: the way out is a run-time folder of one's own.
        const char *tmp = std::getenv("TMPDIR");
        folders.web_view_refused.push_back(
            {tmp && *tmp == '/' ? tmp : "/tmp",
             "no folder of your own where the web view's run-time files fit could be made in it "
             "or found through the data folder, and XDG_RUNTIME_DIR names none; set "
             "XDG_RUNTIME_DIR to a folder of your own"});
        folders.web_view.reset();
    }
    // Libraries keep their caches below $XDG_CACHE_HOME (fontconfig, Mesa's shader cache):
    // the checked cache folder, else the checked run-time folder for the refusal's window.
    const auto cache = folders.web_view ? std::optional(folders.web_view->cache) : runtime;
    if (cache) {
        set_for_libraries("XDG_CACHE_HOME", cache->c_str());
        // fontconfig makes its folder 0755 whatever the file-creation mask; one that is there
        // already it uses as it is. Inside a checked folder nobody else can put one first.
        (void)make_private_folder(*cache / "fontconfig");
    }
    set_for_libraries("MESA_SHADER_CACHE_DIR", nullptr);
    if (!folders.web_view) {
        set_for_libraries("MESA_SHADER_CACHE_DISABLE", "true");
    }
    if (runtime) {
        set_for_libraries("XDG_RUNTIME_DIR", runtime->c_str());
    }
}

std::vector<EnvironmentValue> environment_as_given() {
    return given_environment();
}

StartFolders prepare_app_folders(const AppFolders &folders) {
    StartFolders start;
    start.folders = folders;
    const auto pin = [](const std::filesystem::path &reached) {
        return [reached] { return std::optional(reached); };
    };
    // A web view folder, made private where its path is one the web view can take: nothing is
    // made or changed for a path it cannot. Pinned where the walk reached it.
    const auto prepare = [&](const std::filesystem::path &folder,
                             std::function<std::optional<std::filesystem::path>()> &pinned) {
        auto made = make_private_folder(folder, web_view_cannot_take);
        if (!made) {
            start.web_view_refused.push_back(std::move(made.error()));
            return std::optional<std::filesystem::path>();
        }
        pinned = pin(made->path());
        return std::optional(made->path());
    };
    const auto data = resolve(folders.data_dir);
    const auto cache = resolve(folders.cache_dir);
    const auto data_path = data ? prepare(*data, start.folders.data_dir) : std::nullopt;
    const auto cache_path = cache ? prepare(*cache, start.folders.cache_dir) : std::nullopt;
    if (data_path && cache_path) {
        start.web_view = WebViewFolders{*data_path, *cache_path};
    }
    if (const auto config = resolve(folders.config_dir)) {
        if (auto tightened = tighten_folder(*config); !tightened) {
            start.refused.push_back(std::move(tightened.error()));
        } else if (*tightened) {
            start.folders.config_dir = pin(tightened->path());
        }
    }
    // Inside a refused data folder nothing is the program's to look at.
    if (data_path) {
        if (auto tightened = tighten_folder(*data_path / backups_name); !tightened) {
            start.refused.push_back(std::move(tightened.error()));
        }
        tighten_folders_inside(*data_path);
    }
    return start;
}

} // namespace quorvel
