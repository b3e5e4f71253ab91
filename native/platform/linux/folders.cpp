#include "platform/folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "common/private_folder.h"

namespace quorvel {
namespace {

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

} // namespace

AppFolders system_app_folders(std::string_view identifier) {
    return {app_folder("XDG_CONFIG_HOME", ".config", std::string(identifier)),
            app_folder("XDG_DATA_HOME", ".local/share", std::string(identifier))};
}

void keep_new_files_private() {
    ::umask(077);
}

void keep_app_folders_private(const AppFolders &folders) {
    if (auto config = folders.config_dir ? folders.config_dir() : std::nullopt) {
        tighten_folder(*config);
    }
    auto data = folders.data_dir ? folders.data_dir() : std::nullopt;
    if (!data) {
        return;
    }
    tighten_folder(*data);
    std::error_code error;
    for (std::filesystem::directory_iterator inside(*data, error), end; !error && inside != end;
         inside.increment(error)) {
        // Links lead out of the folder: what they point at is not the program's to change.
        std::error_code entry_error;
        if (inside->is_directory(entry_error) && !inside->is_symlink(entry_error)) {
            tighten_folder(inside->path());
        }
    }
}

std::optional<WebViewFolders> web_view_folders(std::string_view identifier) {
    auto data = system_app_folders(identifier).data_dir();
    if (!data) {
        return std::nullopt;
    }
    // A folder that cannot be made here is left to the web view, which reports it its own way.
    make_private_folder(*data);
    WebViewFolders folders{*data,
                           app_folder("XDG_CACHE_HOME", ".cache", std::string(identifier))()};
    if (folders.cache) {
        make_private_folder(*folders.cache);
    }
    return folders;
}

} // namespace quorvel
