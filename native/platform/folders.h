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

// Files and folders that this process and the helpers it starts create from now on are open
// to their owner only, also those a library creates on our behalf (the web view's storage).
void keep_new_files_private();

// Takes group and other permissions off the application's folders that exist (an earlier
// version created them open to others): the configuration and data folders and the folders
// directly inside the data folder. Missing folders stay missing.
void keep_app_folders_private(const AppFolders &folders);

struct WebViewFolders {
    std::filesystem::path data;                 // the profile: the pages' IndexedDB
    std::optional<std::filesystem::path> cache; // nullopt: the web view's default
};

// Where the web view keeps its profile and cache, both created private (or made private when
// they exist); nullopt when the system cannot tell where the data folder is.
std::optional<WebViewFolders> web_view_folders(std::string_view identifier);

} // namespace quorvel
