#include "platform/folders.h"

#include <cstdlib>

namespace quorvel {
namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::optional<std::filesystem::path> xdg_home(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') {
        return std::filesystem::path(value);
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / fallback;
    }
    return std::nullopt;
}

std::function<std::optional<std::filesystem::path>()> app_folder(const char* variable,
                                                                 const char* fallback,
                                                                 std::string identifier) {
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

std::optional<std::filesystem::path> web_view_data_dir(std::string_view identifier) {
    return system_app_folders(identifier).data_dir();
}

} // namespace quorvel
