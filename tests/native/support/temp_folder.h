#pragma once
// Test helpers: a fresh folder under the system's temporary folder, removed with the object;
// whole-file reading and writing.

#include <filesystem>
#include <string>
#include <string_view>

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

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view bytes);

} // namespace quorvel
