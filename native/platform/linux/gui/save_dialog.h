#pragma once
// The GTK save dialog, modal over one window.

#include <gtk/gtk.h>

#include "platform/save_dialog.h"

namespace quorvel {

// A SaveDialog whose dialog is transient for `parent` (which must outlive it).
SaveDialog gtk_save_dialog(GtkWindow* parent);

} // namespace quorvel
