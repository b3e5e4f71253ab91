#include "platform/folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace quorvel {
namespace {

constexpr const char *backups_name = "automatic-backups";

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::optional<std::filesystem::path> xdg_home(const char *variable, const char *fallback) {
    if (const char *value = std::getenv(variable); value && *value == '/') {
        return std::filesystem::path(value);
    }
    if (const char *home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / fallback;
    }
    return std::nullopt;
}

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

void keep_new_files_private() {
    ::umask(077);
}

StartFolders prepare_app_folders(const AppFolders &folders) {
    StartFolders start;
    const auto data = resolve(folders.data_dir);
    bool data_ours = false;
    if (data) {
        if (auto made = make_private_folder(*data)) {
            data_ours = true;
        } else {
            start.web_view_refused.push_back(std::move(made.error()));
        }
        const auto cache = resolve(folders.cache_dir);
        if (cache) {
            if (auto made = make_private_folder(*cache); !made) {
                start.web_view_refused.push_back(std::move(made.error()));
            }
        }
        if (start.web_view_refused.empty()) {
            start.web_view = WebViewFolders{*data, cache};
        }
    }
    if (const auto config = resolve(folders.config_dir)) {
        if (auto tightened = tighten_folder(*config); !tightened) {
            start.refused.push_back(std::move(tightened.error()));
        }
    }
    // Inside a refused data folder nothing is the program's to look at.
    if (data_ours) {
        if (auto tightened = tighten_folder(*data / backups_name); !tightened) {
            start.refused.push_back(std::move(tightened.error()));
        }
        tighten_folders_inside(*data);
    }
    return start;
}

} // namespace quorvel
