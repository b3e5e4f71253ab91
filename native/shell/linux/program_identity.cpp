#include "shell/linux/program_identity.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

// The icons compiled in by the build (glib-compile-resources), one per size under
// icons_resource_path/SIZExSIZE/apps/IDENTIFIER.png, so the icon theme finds them by name.
void quorvel_icons_register_resource();

namespace quorvel {
namespace {

constexpr const char *icons_resource_path = "/quorvel/icons";

} // namespace

void name_program(const std::string &identifier, const std::string &product_name) {
    g_set_prgname(identifier.c_str());
    g_set_application_name(product_name.c_str());
}

void show_program_identity(const std::string &identifier) {
    GdkDisplay *display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    // Both halves of WM_CLASS name the desktop entry (its StartupWMClass).
    if (GDK_IS_X11_DISPLAY(display)) {
        gdk_x11_display_set_program_class(display, identifier.c_str());
    }
#endif
    quorvel_icons_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), icons_resource_path);
    gtk_window_set_default_icon_name(identifier.c_str());
}

} // namespace quorvel
