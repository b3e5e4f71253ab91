// The bare reference for the start-up benchmarks: one GTK 4 window whose web view shows the
// same hub page, served from memory with nothing added, and echoes each message it is sent.
// It prints "loaded" when the page has loaded; with WEBKIT_INSPECTOR_SERVER set (started by
// WebKitWebDriver) it lets the driver control its view.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/assets.h"

namespace {

// The one view made in main; automation_view hands this same view to every create-web-view request
// of an automation session, so the driver controls the window's view instead of a new one.
WebKitWebView *view = nullptr;

// Free function for the GBytes made in finish: it deletes the heap string whose buffer those bytes
// point into, once the bytes are released.
void free_string(gpointer data) {
    delete static_cast<std::string *>(data);
}

// Takes ownership of body: the GBytes wrap body's buffer without copying and delete the string
// through free_string, so body must come from new and must not be touched after the call. The
// response length is the byte count, and the Content-Type header carries type.
void finish(WebKitURISchemeRequest *request, std::string *body, const char *type) {
    GBytes *bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here; the string is freed when the bytes'
    // last holder lets go.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Picks the MIME type by suffix, e.g. "/hub.html" gives text/html. Paths with no listed suffix, or
// no extension at all, fall through to application/octet-stream.
const char *type_of(const std::string &path) {
    auto ends = [&](const char *suffix) {
        // The size test comes first, so a path shorter than the suffix never makes size() - strlen
        // wrap around.
        return path.size() >= std::strlen(suffix) &&
               path.compare(path.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
    };
    if (ends(".html"))
        return "text/html";
    if (ends(".js"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest *request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/echo") {
        // The large-argument echo: the body's length back.
        GInputStream *in = webkit_uri_scheme_request_get_http_body(request);
        // The body is only counted, never kept: it is read in 64 KiB chunks. The loop ends on 0
        // (end of stream) or -1 (error), and then total is what was read so far. A request with no
        // body answers {"ok":0}.
        std::size_t total = 0;
        char chunk[1 << 16];
        gssize got = 0;
        while (in && (got = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
            total += static_cast<std::size_t>(got);
        }
        if (in)
            g_object_unref(in);
        // E.g. a 1,000,000-byte body answers {"ok":1000000}.
        finish(request, new std::string("{\"ok\":" + std::to_string(total) + "}"),
               "application/json");
        return;
    }
    auto bytes = quorvel::asset_table_get(quorvel::embedded_asset_table(), path);
    // A path not in the embedded asset table fails the request with G_IO_ERROR_NOT_FOUND.
    if (!bytes) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Moves the asset bytes into a heap string that finish takes over.
    finish(request, new std::string(std::move(*bytes)), type_of(path));
}

gboolean echo(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
              gpointer) {
    // Returns the received value unchanged as the reply. Returning TRUE tells WebKit this handler
    // has taken the reply.
    webkit_script_message_reply_return_value(reply, message);
    return TRUE;
}

void loaded(WebKitWebView *, WebKitLoadEvent event, gpointer) {
    // Only the finished event prints. The flush makes "loaded" reach a reader on a pipe at once,
    // because stdout is block-buffered when it is not a terminal.
    if (event == WEBKIT_LOAD_FINISHED) {
        std::printf("loaded\n");
        std::fflush(stdout);
    }
}

WebKitWebView *automation_view(WebKitAutomationSession *, gpointer) {
    return view;
}

void automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

} // namespace

int main() {
    gtk_init();
    // Automation is allowed only when WEBKIT_INSPECTOR_SERVER is set.
    bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    WebKitWebContext *context = webkit_web_context_new();
    // The scheme is registered on the context before the view exists, so the first load is already
    // served by serve.
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
    }
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    // The handler is registered in the default world (nullptr). The "::echo" detail on the signal
    // below limits the callback to messages for this handler name.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo),
                     nullptr);
    // web-context, user-content-manager and is-controlled-by-automation are set at construction
    // through g_object_new.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
    GtkWidget *window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Baseline");
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // Closing the window quits the loop, and main then returns 0.
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    webkit_web_view_load_uri(view, "bench://localhost/hub.html");
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop);
    return 0;
}
