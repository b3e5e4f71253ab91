#pragma once
// How the desktop knows the program: the window class (X11) or app id (Wayland) that matches
// its desktop entry, and its own icon on every window it opens.

#include <string>

namespace quorvel {

// Before the display opens: the window system takes the program's name at that point.
void name_program(const std::string &identifier, const std::string &product_name);

// After the display opens, before the first window: the X11 class and the icon, which the
// build compiles in under the name `identifier`.
void show_program_identity(const std::string &identifier);

} // namespace quorvel
