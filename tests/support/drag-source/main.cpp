// A window of another program to drag from: the end-to-end tests drop its file, link or text
// onto the main window with real pointer input.
//   drag-source file PATH | uri URI | text TEXT
// Prints "ready" once shown; "drag-begin" when a drag starts; "drag-action N" each time the
// window under the pointer answers with another action (N = 0: it would not take the drop);
// "drag-cancel" when a drag fails, and "drag-end" when a drag ends either way.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

const char *kind = nullptr;
const char *value = nullptr;

GdkContentProvider *content() {
    if (std::strcmp(kind, "file") == 0) {
        GFile *file = g_file_new_for_path(value);
        GdkContentProvider *provider = gdk_content_provider_new_typed(G_TYPE_FILE, file);
        g_object_unref(file);
        return provider;
    }
    if (std::strcmp(kind, "uri") == 0) {
        char *list = g_strconcat(value, "\r\n", nullptr);
        GBytes *bytes = g_bytes_new_take(list, std::strlen(list));
        GdkContentProvider *parts[] = {
            gdk_content_provider_new_for_bytes("text/uri-list", bytes),
            gdk_content_provider_new_typed(G_TYPE_STRING, value),
        };
        g_bytes_unref(bytes);
        return gdk_content_provider_new_union(parts, 2);
    }
    return gdk_content_provider_new_typed(G_TYPE_STRING, value);
}

void say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

GdkContentProvider *on_prepare(GtkDragSource *, double, double, gpointer) {
    return content();
}

void on_selected_action(GObject *drag, GParamSpec *, gpointer) {
    char line[64];
    std::snprintf(line, sizeof line, "drag-action %d",
                  static_cast<int>(gdk_drag_get_selected_action(GDK_DRAG(drag))));
    say(line);
}

void on_drag_begin(GtkDragSource *, GdkDrag *drag, gpointer) {
    say("drag-begin");
    g_signal_connect(drag, "notify::selected-action", G_CALLBACK(on_selected_action), nullptr);
}

void on_drag_end(GtkDragSource *, GdkDrag *, gboolean, gpointer) {
    say("drag-end");
}

gboolean on_drag_cancel(GtkDragSource *, GdkDrag *, GdkDragCancelReason, gpointer) {
    say("drag-cancel");
    return FALSE;
}

void on_map(GtkWidget *, gpointer) {
    say("ready");
}

void on_activate(GtkApplication *app, gpointer) {
    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 120);
    GtkWidget *label = gtk_label_new("drag me");
    GtkDragSource *source = gtk_drag_source_new();
    gtk_drag_source_set_actions(
        source, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(source, "prepare", G_CALLBACK(on_prepare), nullptr);
    g_signal_connect(source, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
    g_signal_connect(source, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    g_signal_connect(source, "drag-cancel", G_CALLBACK(on_drag_cancel), nullptr);
    gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
    gtk_window_set_child(GTK_WINDOW(window), label);
    g_signal_connect(window, "map", G_CALLBACK(on_map), nullptr);
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "file") != 0 && std::strcmp(argv[1], "uri") != 0 &&
                      std::strcmp(argv[1], "text") != 0)) {
        std::fprintf(stderr, "usage: drag-source file PATH | uri URI | text TEXT\n");
        return 2;
    }
    kind = argv[1];
    value = argv[2];
    GtkApplication *app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    char *args[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
