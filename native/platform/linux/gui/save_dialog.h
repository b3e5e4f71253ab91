#pragma once
// GTK's file chooser as the window's save dialog.

#include <gtk/gtk.h>

#include "platform/save_dialog.h"

namespace quorvel {

// A modal save dialog over `parent` (may be null: no owner). The dialog keeps only a weak
// reference to the window, so a closed window just leaves the dialog without an owner.
SaveDialog gtk_save_dialog(GtkWindow *parent);

} // namespace quorvel
