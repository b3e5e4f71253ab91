#pragma once
// The compiled-in application context: identity, the main window, the pages' policy and
// the scripts added to every page.

#include <string>
#include <vector>

#include "shell/assets.h"

namespace quorvel {

struct SemanticVersion {
    unsigned long major = 0, minor = 0, patch = 0;
};

struct WindowSettings {
    std::string label;  // "main"
    std::string page;   // "hub.html"
    std::string title;  // "Quorvel"
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focused = true;
    bool zoom_hotkeys = false, file_drop = true;
};

struct AppContext {
    std::string product_name; // "Quorvel"
    std::string version_text; // "1.0.5"
    SemanticVersion version;
    std::string identifier;   // "com.quorvel.desktop"
    std::string package_name;
    std::string package_description;
    WindowSettings main_window;
    std::string content_security_policy; // 381 characters
    // Its frame-src sources besides 'self' ("blob:", "https://accounts.google.com").
    std::vector<std::string> frame_sources;
    // Defines the one global scripting object (`core.invoke` and the link opener's
    // functions) over the page-to-native transport the window layer names.
    std::string global_object_script;
    std::string link_click_script;
    const AssetTable* assets = nullptr;
};

// Assembles constants only; a version text that is not major.minor.patch is a fatal stop.
AppContext build_app_context(const AssetTable& assets);

} // namespace quorvel
