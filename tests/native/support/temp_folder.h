#pragma once
// Test helper: a fresh folder under the system's temporary folder, removed with the object.

#include <filesystem>

namespace quorvel {

struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace quorvel
