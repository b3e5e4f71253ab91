/*
 * Shows GTK's native file chooser as a modal save dialog and returns the accepted local path.
 * gtk_save_dialog holds the parent through a weak reference and returns a callable; each call
 * takes a strong reference for the run and calls run_dialog, which calls show_once. show_once
 * spins a nested main loop until on_response stores the answer in a DialogRun and quits it. When
 * the accepted name lacks an extension, run_dialog appends the request's extension and either
 * returns that path or reopens the chooser on it.
 */
#include "platform/linux/gui/save_dialog.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel {
namespace {

// Shared by show_once and on_response for one run: the loop to quit and the response read after it
// returns.
struct DialogRun {
    GMainLoop *loop = nullptr;
    int response = GTK_RESPONSE_NONE;
};

void on_response(GtkNativeDialog *, int response, gpointer data) {
    auto *run = static_cast<DialogRun *>(data);
    run->response = response;
    g_main_loop_quit(run->loop);
}

// True when the file name has a dot after its first character: "report.csv" yes, "report" no, and
// ".notes" no, since a leading dot alone does not count.
bool has_extension(const std::filesystem::path &path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0;
}

// Shows the chooser once; the accepted local path, or nullopt for anything else.
std::optional<std::filesystem::path> show_once(GtkWindow *parent, const SaveDialogRequest &request,
                                               GFile *folder, const std::string &current_name) {
    GtkFileChooserNative *chooser = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (chooser == nullptr) {
        return std::nullopt;
    }
    GtkFileChooser *as_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (folder != nullptr) {
        gtk_file_chooser_set_current_folder(as_chooser, folder, nullptr);
    }
    // On a second showing this is the already completed name, e.g. "report.csv".
    gtk_file_chooser_set_current_name(as_chooser, current_name.c_str());
    {
        // g_autoptr drops this scope's reference at the closing brace, after the chooser has been
        // given the filter.
        g_autoptr(GtkFileFilter) filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        const std::string pattern = "*." + request.extension;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(as_chooser, filter);
    }

    DialogRun run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    const gulong handler = g_signal_connect(chooser, "response", G_CALLBACK(on_response), &run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    // Blocks in a nested loop that still dispatches other events until on_response quits it.
    g_main_loop_run(run.loop);
    // Disconnected before run leaves scope, so a later signal cannot write into a dead stack
    // object.
    g_signal_handler_disconnect(chooser, handler);
    g_main_loop_unref(run.loop);

    std::optional<std::filesystem::path> chosen;
    // Escape answers DELETE_EVENT, not CANCEL: only ACCEPT is a choice.
    if (run.response == GTK_RESPONSE_ACCEPT) {
        g_autoptr(GFile) file = gtk_file_chooser_get_file(as_chooser);
        if (file != nullptr) {
            // Null for a file with no local path, which then counts as no choice.
            g_autofree char *path = g_file_get_path(file);
            if (path != nullptr) {
                chosen = std::filesystem::path(path);
            }
        }
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
    return chosen;
}

std::optional<std::filesystem::path> run_dialog(GtkWindow *parent,
                                                const SaveDialogRequest &request) {
#ifdef QUORVEL_TEST_BUILD
    // Lets a benchmark drive the whole save path without a person at the dialog.
    if (const char *answer = std::getenv("QUORVEL_TEST_SAVE_PATH"); answer && *answer) {
        return std::filesystem::path(answer);
    }
#endif
    std::optional<std::filesystem::path> chosen =
        show_once(parent, request, nullptr, request.suggested_name);
    // GTK has no default extension: a chosen name without one gets the filter's extension.
    // When that completed name already exists, the dialog comes back with it so GTK's own
    // replace question is asked instead of overwriting silently.
    while (chosen && !request.extension.empty() && !has_extension(*chosen)) {
        // e.g. "report" with extension "csv" becomes "report.csv" in the same folder.
        std::filesystem::path completed = *chosen;
        completed += "." + request.extension;
        std::error_code ignored;
        // An error from exists counts as not existing, so the completed path is returned.
        if (!std::filesystem::exists(completed, ignored)) {
            return completed;
        }
        g_autoptr(GFile) folder = g_file_new_for_path(completed.parent_path().c_str());
        // Reopens in the same folder on the completed name; the loop ends on a cancel or on an
        // answer that has an extension.
        chosen = show_once(parent, request, folder, completed.filename().string());
    }
    return chosen;
}

} // namespace

SaveDialog gtk_save_dialog(GtkWindow *parent) {
    // The deleter clears the weak reference before freeing it; copies of the returned callable
    // share this one.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef *ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(weak.get(), parent);
    return [weak](const SaveDialogRequest &request) -> std::optional<std::filesystem::path> {
        // Null when the window is gone or none was given, and the dialog then has no owner; a
        // non-null result is a strong reference held across the dialog.
        GtkWindow *window = static_cast<GtkWindow *>(g_weak_ref_get(weak.get()));
        std::optional<std::filesystem::path> chosen = run_dialog(window, request);
        if (window != nullptr) {
            g_object_unref(window);
        }
        return chosen;
    };
}

} // namespace quorvel
