#pragma once
// The per-user folders of the application, named by its identifier.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// The system's folders for `identifier` (on Linux the XDG configuration, data and cache homes,
// found as the toolkit finds them: a relative value counts as unset, and without HOME the
// account's home folder stands in).
AppFolders system_app_folders(std::string_view identifier);

// Files and folders that this process and its web view's helpers create from now on are open
// to their owner only, also those a library creates on our behalf (the web view's storage).
// What the program starts for the user gets back the mask it replaces.
void keep_new_files_private();

// In a child between fork and exec: sets the file-creation mask the process was given back,
// when keep_new_files_private replaced it. Shaped as a spawn's child-setup function.
void give_back_file_mask(void *unused = nullptr);

// As the walk reached them, links and ".." resolved: the web view takes folders by path only.
struct WebViewFolders {
    std::filesystem::path data;  // the profile: the pages' IndexedDB
    std::filesystem::path cache; // its cache, and the graphics driver's
};

// Why the web view cannot take the folder at `folder` (links and ".." resolved) by path, if it
// cannot: its name is not UTF-8, or leaves too little room for the files the web view keeps.
std::optional<std::string> web_view_cannot_take(const std::filesystem::path &folder);

// The application's folders as the first start of a session finds them.
struct StartFolders {
    // Where the web view keeps its profile and cache; nullopt when the system cannot tell
    // where they are, or when one of the two was refused.
    std::optional<WebViewFolders> web_view;
    // The web view's data or cache folder, when refused: the pages must not run elsewhere.
    std::vector<FolderRefusal> web_view_refused;
    // Other folders of the application that were refused: the commands that need them fail.
    std::vector<FolderRefusal> refused;
    // The folders the commands use from now on: where the walk reached them, links and ".."
    // resolved, so that a link changed later cannot move them away from the pages' data.
    AppFolders folders;
};

// Creates the web view's data and cache folders private, and takes group and other permissions
// off the application's folders that exist (an earlier version created them open to others):
// the configuration folder, "automatic-backups" and the other folders directly inside the data
// folder. Only folders of the user's own, on a way that nobody else can change, are changed or
// handed on; the rest are reported, and so are folders whose names the web view cannot take.
// The web view gets its folders by path and uses them for as long as it runs: that is safe
// only because no other user can rename a folder on the way.
StartFolders prepare_app_folders(const AppFolders &folders);

// Keeps what the process's libraries and helpers write on their own in the checked folders:
// their caches (fontconfig's, the graphics driver's shader cache) go to the web view's cache
// folder, or to `runtime` when there is none (and the shader cache is off), and their run-time
// files (the web view's bus proxy and sandbox) to `runtime`, the guard's folder. Without one
// the web view is refused: its sandbox would use an unchecked folder. Before the toolkit
// starts.
void keep_library_files_in(StartFolders &folders,
                           const std::optional<std::filesystem::path> &runtime);

// An environment variable as the process was given it; nullopt: unset.
struct EnvironmentValue {
    std::string name;
    std::optional<std::string> value;
};

// Sets (nullptr: unsets) `name` for this process and its web view's helpers, noting the value
// the process was given the first time it changes.
void set_for_libraries(const char *name, const char *value);

// What the process changed in its environment, as it was given (unset ones unset): what the
// program starts for the user (a link's handler, a session bus) gets it back, so that a
// browser keeps its own folders.
std::vector<EnvironmentValue> environment_as_given();

// XDG values that the XDG rules ignore (relative ones) are dropped from the environment, so
// that no library takes them for a folder. First thing at start; noted like the others.
void drop_relative_xdg_values();

} // namespace quorvel
