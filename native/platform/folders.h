#pragma once
// The per-user folders of the application, named by its identifier.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/private_folder.h"

namespace quorvel {

struct AppFolders {
    // The application's configuration folder ("google-drive.json" lives here); nullopt when
    // the system cannot tell where it is.
    std::function<std::optional<std::filesystem::path>()> config_dir;
    // The application's data folder ("automatic-backups" and the web view's profile live here).
    std::function<std::optional<std::filesystem::path>()> data_dir;
    // The web view's cache folder.
    std::function<std::optional<std::filesystem::path>()> cache_dir;
};

// The system's folders for `identifier` (on Linux the XDG configuration, data and cache homes).
AppFolders system_app_folders(std::string_view identifier);

// Files and folders that this process and the helpers it starts create from now on are open
// to their owner only, also those a library creates on our behalf (the web view's storage).
void keep_new_files_private();

struct WebViewFolders {
    std::filesystem::path data;                 // the profile: the pages' IndexedDB
    std::optional<std::filesystem::path> cache; // nullopt: the web view's default
};

// The application's folders as the first start of a session finds them.
struct StartFolders {
    // Where the web view keeps its profile and cache; nullopt when the system cannot tell
    // where the data folder is, or when one of the two was refused.
    std::optional<WebViewFolders> web_view;
    // The web view's data or cache folder, when refused: the pages must not run elsewhere.
    std::vector<FolderRefusal> web_view_refused;
    // Other folders of the application that were refused: the commands that need them fail.
    std::vector<FolderRefusal> refused;
};

// Creates the web view's data and cache folders private, and takes group and other permissions
// off the application's folders that exist (an earlier version created them open to others):
// the configuration folder, "automatic-backups" and the other folders directly inside the data
// folder. Only folders of the user's own, on a way that nobody else can change, are changed or
// handed on; the rest are reported. The web view gets its folders by path and uses them for
// as long as it runs: that is safe only because no other user can rename a folder on the way.
StartFolders prepare_app_folders(const AppFolders &folders);

} // namespace quorvel
