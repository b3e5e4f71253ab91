#pragma once
// The system's modal save dialog over the calling window.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel {

struct SaveDialogRequest {
    std::string suggested_name;    // shown as is; nothing appended
    std::string filter_name;       // "Export file"
    std::string extension;         // the filter is "*." + extension, also the default extension
};

// The chosen path, or nullopt for anything but an accepted choice (cancel, Escape, failure).
using SaveDialog = std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)>;

} // namespace quorvel
