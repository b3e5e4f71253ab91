#pragma once
// The per-user folders of the application, named by its identifier.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvel {

struct AppFolders {
    // The application's configuration folder ("google-drive.json" lives here); nullopt when
    // the system cannot tell where it is.
    std::function<std::optional<std::filesystem::path>()> config_dir;
    // The application's data folder ("automatic-backups" lives here).
    std::function<std::optional<std::filesystem::path>()> data_dir;
};

// The system's folders for `identifier` (on Linux the XDG configuration and data homes).
AppFolders system_app_folders(std::string_view identifier);

// Where the web view keeps its profile (the pages' IndexedDB); nullopt: the web view's default.
std::optional<std::filesystem::path> web_view_data_dir(std::string_view identifier);

} // namespace quorvel
