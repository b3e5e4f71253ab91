/*
 * Hosts the program's main window: a GTK window around a WebKit view whose pages come from a
 * custom scheme and reach native commands through two channels. run_window_app sets up GTK and a
 * single-instance check, points the file-scope host at a stack Host, and queues create_main_window
 * to run once the main loop starts; the window's destroy handler quits that loop. Pages call
 * commands through the injected transport either as a script message with reply
 * (on_script_message) or as a POST to the invoke path (invoke_from_body); both check for an own
 * page, build a CommandCall and pass it to framework_invoke, whose respond callback later finishes
 * the reply as {ok} or {err} JSON. Other scheme requests are answered from the page assets or with
 * 404.
 */
#include "platform/window_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/json.h"
#include "platform/folders.h"
#include "platform/linux/gui/program_identity.h"
#include "platform/linux/gui/save_dialog.h"
#include "shell/ipc.h"

namespace quorvel {
namespace {

constexpr const char *app_scheme = "quorvel";
constexpr const char *app_origin = "quorvel://localhost";
constexpr const char *message_handler = "quorvel";
// Large arguments and byte payloads travel as a request body: the message path copies and
// converts a long text several times, a body reaches us as bytes.
constexpr const char *invoke_path = "/.quorvel/invoke";
// The transport sets this header to "1"; invoke_from_body answers 404 to requests without it.
constexpr const char *invoke_header = "Quorvel-Invoke";

// Defines the transport the context's global object builds on: a promise of {ok} or {err}.
constexpr const char *transport_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.quorvel;
  const bodyThreshold = 1048576;
  const failed = (e) => ({err: String(e && e.message !== undefined ? e.message : e)});
  // Every call settles with a reply object, whatever happens on the way.
  const reply = (t) => (typeof t === 'string' ? JSON.parse(t) : {err: 'No answer to the command call'});
  const viaBody = (cmd, body) =>
    fetch('quorvel://localhost/.quorvel/invoke?cmd=' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: {
        'Content-Type': typeof body === 'string' ? 'application/json' : 'application/octet-stream',
        'Quorvel-Invoke': '1',
      },
      body,
    }).then((r) => r.text());
  const transport = (cmd, args) => {
    let sent;
    try {
      cmd = String(cmd);
      if (args instanceof ArrayBuffer) {
        sent = viaBody(cmd, new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        sent = viaBody(cmd, new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        const text = JSON.stringify(args) ?? 'null';
        sent = text.length > bodyThreshold ? viaBody(cmd, text)
                                           : handler.postMessage({cmd, args: text});
      }
    } catch (e) {
      return Promise.resolve(failed(e));
    }
    return sent.then(reply).catch(failed);
  };
  Object.defineProperty(window, '__QUORVEL_IPC__', {value: transport});
})();)JS";

// The main loop's shared state: one instance on run_window_app's stack, reached through host while
// the loop runs.
struct Host {
    const AppContext *context = nullptr;
    Framework *framework = nullptr;
    GMainLoop *loop = nullptr;
    GtkWindow *main_window = nullptr;
    WebKitWebView *view = nullptr;
    std::string label;
    WindowHandle window; // made once: every call from the main window carries it
};

// Set just before the loop runs and reset after it; callbacks dereference it unchecked, so they
// may only run inside that span.
Host *host = nullptr; // main thread only

[[noreturn]] void setup_failure(const std::string &error) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
    std::abort();
}

// Builds what the transport parses: an ok body is spliced in as already-encoded JSON, an empty one
// as null, e.g. "[1,2]" gives {"ok":[1,2]}; an error body is escaped as a JSON string, e.g.
// {"err":"bad"}.
std::string reply_text(const CommandReply &reply) {
    if (reply.ok) {
        std::string text;
        // The extra 8 covers the seven bytes of the wrapper.
        text.reserve(reply.body.size() + 8);
        text += "{\"ok\":";
        text += reply.body.empty() ? "null" : reply.body;
        text += '}';
        return text;
    }
    std::string text = "{\"err\":";
    append_json_string(text, reply.body);
    text += '}';
    return text;
}

// Only the program's own pages reach the commands.
bool from_own_pages(WebKitWebView *view) {
    const char *uri = view ? webkit_web_view_get_uri(view) : nullptr;
    std::string prefix = std::string(app_origin) + "/";
    return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

WindowHandle window_handle() {
    return host->window;
}

void free_string(gpointer data) {
    delete static_cast<std::string *>(data);
}

// Moves the bytes to the heap and lends them to GBytes without copying; free_string deletes the
// string when the last GBytes reference goes.
GInputStream *stream_of(std::string bytes) {
    auto *owned = new std::string(std::move(bytes));
    GBytes *data = g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
}

void finish_request(WebKitURISchemeRequest *request, guint status, const char *reason,
                    std::string body, const char *content_type,
                    const std::optional<std::string> &policy) {
    // Taken before the move empties body.
    gint64 size = static_cast<gint64>(body.size());
    GInputStream *stream = stream_of(std::move(body));
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, reason);
    // These headers replace all others, so the content type goes here too.
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    if (policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void answer_not_found(WebKitURISchemeRequest *request) {
    finish_request(request, 404, "Not Found", "Not Found", "text/plain", std::nullopt);
}

// Drains the whole body into memory in 64 KiB reads; no body gives an empty string, a read error
// gives nullopt.
std::optional<std::string> read_body(WebKitURISchemeRequest *request) {
    GInputStream *body = webkit_uri_scheme_request_get_http_body(request);
    std::string bytes;
    if (!body) {
        return bytes;
    }
    char chunk[1 << 16];
    while (true) {
        GError *error = nullptr;
        gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, &error);
        if (got < 0) {
            g_error_free(error);
            // The stream is released on both exits.
            g_object_unref(body);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    g_object_unref(body);
    return bytes;
}

// The "cmd" query parameter, percent-decoded to its bytes (a NUL included).
std::string query_command(const char *uri) {
    // A null URI is treated as empty, giving an empty command name.
    std::string_view text = uri ? uri : "";
    // e.g. "...invoke?cmd=save%20file&x=1" yields "save file"; only a cmd right after "?" is
    // found, where the transport puts it.
    std::size_t at = text.find("?cmd=");
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view escaped = text.substr(at + 5);
    // The value ends at the next parameter, a fragment, or the end of the text.
    escaped = escaped.substr(0, escaped.find_first_of("&#"));
    // Unescaping to bytes keeps an encoded %00 in the name; a malformed escape gives null bytes
    // and an empty name.
    GBytes *bytes = g_uri_unescape_bytes(std::string(escaped).c_str(),
                                         static_cast<gssize>(escaped.size()), nullptr, nullptr);
    std::string name;
    if (bytes) {
        gsize size = 0;
        const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
        name.assign(data ? data : "", size);
        g_bytes_unref(bytes);
    }
    return name;
}

void invoke_from_body(WebKitURISchemeRequest *request) {
    SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
    // A page of another origin cannot send this header without a preflight, which fails.
    const char *marker = headers ? soup_message_headers_get_one(headers, invoke_header) : nullptr;
    // Missing marker or a foreign page gets the same 404 as an unknown path.
    if (!marker || std::strcmp(marker, "1") != 0 ||
        !from_own_pages(webkit_uri_scheme_request_get_web_view(request))) {
        answer_not_found(request);
        return;
    }
    auto body = read_body(request);
    // A read failure still answers 200 with an {err} reply, so the transport's promise resolves to
    // a reply object.
    if (!body) {
        finish_request(request, 200, "OK",
                       reply_text({false, "The command's arguments could not be read"}),
                       "application/json", std::nullopt);
        return;
    }
    const char *type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    // Octet-stream bodies become byte arguments; any other type, including the JSON the transport
    // sends for long text, stays text.
    bool raw = type && std::strcmp(type, "application/octet-stream") == 0;
    CommandCall call;
    call.name = query_command(webkit_uri_scheme_request_get_uri(request));
    if (raw) {
        call.args = std::vector<std::uint8_t>(body->begin(), body->end());
    } else {
        call.args = std::move(*body);
    }
    call.window = window_handle();
    // Keeps the request alive until respond runs, possibly later; respond finishes it and drops
    // that reference, so it is to run exactly once.
    g_object_ref(request);
    call.respond = [request](CommandReply reply) {
        finish_request(request, 200, "OK", reply_text(reply), "application/json", std::nullopt);
        g_object_unref(request);
    };
    framework_invoke(*host->framework, std::move(call));
}

void serve_app_scheme(WebKitURISchemeRequest *request, gpointer) {
    const char *path = webkit_uri_scheme_request_get_path(request);
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    GUri *uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    // Only host "localhost" is served; a URI that does not parse counts as another host.
    bool own_host = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
    if (uri) {
        g_uri_unref(uri);
    }
    if (!own_host || !path) {
        answer_not_found(request);
        return;
    }
    // The invoke path takes only POST; other methods get 404 instead of reaching the assets.
    if (std::strcmp(path, invoke_path) == 0) {
        if (method && std::strcmp(method, "POST") == 0) {
            invoke_from_body(request);
        } else {
            answer_not_found(request);
        }
        return;
    }
    // The lookup gets the context's policy and hands back, with the asset, the policy to send if
    // any.
    auto asset =
        lookup_page_asset(*host->context->assets, host->context->content_security_policy, path);
    if (!asset) {
        answer_not_found(request);
        return;
    }
    std::string type = asset->content_type;
    finish_request(request, 200, "OK", std::move(asset->bytes), type.c_str(),
                   asset->content_security_policy);
}

// Read as bytes with their length: a NUL inside the text stays part of it.
std::string string_property(JSCValue *object, const char *name) {
    JSCValue *value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        GBytes *bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
        text.assign(data ? data : "", size);
        g_bytes_unref(bytes);
    }
    if (value) {
        g_object_unref(value);
    }
    return text;
}

// The small-argument channel: the page posts {cmd, args} with args already JSON text; returning
// TRUE tells WebKit the reply comes through reply, now or later.
gboolean on_script_message(WebKitUserContentManager *, JSCValue *message,
                           WebKitScriptMessageReply *reply, gpointer) {
    JSCContext *js = jsc_value_get_context(message);
    // The reply goes back as a JS string made from the JSON text's bytes, so a NUL inside passes
    // unchanged.
    auto send = [js, reply](const CommandReply &answer) {
        auto *text = new std::string(reply_text(answer));
        GBytes *bytes = g_bytes_new_with_free_func(text->data(), text->size(), free_string, text);
        JSCValue *value = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    };
    // Checks the main view's URI; a non-object message is refused the same way.
    if (!from_own_pages(host->view) || !jsc_value_is_object(message)) {
        send({false, "Command call refused"});
        return TRUE;
    }
    CommandCall call;
    call.name = string_property(message, "cmd");
    // A missing or non-string property gives an empty text.
    call.args = string_property(message, "args");
    call.window = window_handle();
    // Context and reply are kept alive until respond runs, which sends and then releases both.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    call.respond = [js, reply, send](CommandReply answer) {
        send(answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };
    framework_invoke(*host->framework, std::move(call));
    return TRUE;
}

void add_script(WebKitUserContentManager *manager, const std::string &source) {
    WebKitUserScript *script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Scripts run in every frame before page scripts start, in the order added, so the transport
    // exists before the global object script runs.
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

#ifdef QUORVEL_TEST_BUILD
// Test builds let WebKitWebDriver drive the main view; it starts us with the address of its
// inspector server in the environment.
bool automation_requested() {
    return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

WebKitWebView *on_automation_view(WebKitAutomationSession *, gpointer) {
    return host->view;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}
#endif

#ifdef QUORVEL_TEST_BUILD
// The start-up benchmark times the way to the first page's load from this line.
void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED && std::getenv("QUORVEL_REPORT_LOAD")) {
        std::printf("loaded\n");
        std::fflush(stdout);
    }
}
#endif

// Clears the pointers to the destroyed widgets so present_window does nothing afterwards, then
// ends run_window_app's loop.
void on_main_window_destroyed(GtkWidget *, gpointer) {
    host->main_window = nullptr;
    host->view = nullptr;
    g_main_loop_quit(host->loop);
}

void create_main_window() {
    const AppContext &context = *host->context;
    const WindowSettings &settings = context.main_window;

    WebKitNetworkSession *session = nullptr;
    // With the program's folders the session keeps its data there and its cache only when one is
    // given; otherwise the default session is used, and the extra reference balances the unref
    // below.
    if (auto folders = web_view_folders(context.identifier)) {
        session = webkit_network_session_new(folders->data.c_str(),
                                             folders->cache ? folders->cache->c_str() : nullptr);
    } else {
        session = webkit_network_session_get_default();
        g_object_ref(session);
    }
    if (!session) {
        setup_failure("the web view's network session could not be created");
    }
    WebKitWebContext *web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, app_scheme, serve_app_scheme, nullptr,
                                           nullptr);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    // Registers the "quorvel" handler; the signal detail below names the same one.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, message_handler, nullptr)) {
        setup_failure("the command channel could not be registered");
    }
    g_signal_connect(content, "script-message-with-reply-received::quorvel",
                     G_CALLBACK(on_script_message), nullptr);
    // The transport goes first: the global object script builds on the function it defines.
    add_script(content, transport_script);
    add_script(content, context.global_object_script);
    add_script(content, context.link_click_script);

    gboolean automation = FALSE;
#ifdef QUORVEL_TEST_BUILD
    if (automation_requested()) {
        automation = TRUE;
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started),
                         nullptr);
    }
#endif
    GtkWidget *view_widget = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "network-session", session,
        "user-content-manager", content, "is-controlled-by-automation", automation, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    g_object_unref(session);
    if (!view_widget) {
        setup_failure("the web view could not be created");
    }

    GtkWidget *window = gtk_window_new();
    if (!window) {
        setup_failure("the window could not be created");
    }
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_widget_set_size_request(window, settings.min_width, settings.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), settings.closable);
    gtk_window_set_child(GTK_WINDOW(window), view_widget);
    g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroyed), nullptr);

#ifdef QUORVEL_TEST_BUILD
    g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), nullptr);
#endif
    host->main_window = GTK_WINDOW(window);
    // Every command call carries this handle, so save dialogs opened for commands sit over the
    // main window.
    host->window = {gtk_save_dialog(host->main_window)};
    host->view = WEBKIT_WEB_VIEW(view_widget);
    host->label = settings.label;

    std::string page = std::string(app_origin) + "/" + settings.page;
    webkit_web_view_load_uri(host->view, page.c_str());
    if (settings.visible) {
        gtk_window_present(GTK_WINDOW(window));
    }
    if (settings.focused) {
        gtk_widget_grab_focus(view_widget);
    }
}

// Runs once the loop is running, then removes itself.
gboolean on_loop_ready(gpointer) {
    create_main_window();
    return G_SOURCE_REMOVE;
}

} // namespace

// Only the main window's label is known; any other label, or a call before the window exists or
// after it closed, is ignored.
void present_window(std::string_view label) {
    if (!host || !host->main_window || label != host->label) {
        return;
    }
    gtk_window_unminimize(host->main_window);
    gtk_widget_set_visible(GTK_WIDGET(host->main_window), TRUE);
    gtk_window_present(host->main_window);
}

std::expected<int, std::string> run_window_app(const AppContext &context, Framework &framework,
                                               std::function<void(ForwardedStart)> on_forward) {
    name_program(context.identifier, context.product_name);
    // Without a display nothing else is set up, and the error goes back to the caller.
    if (!gtk_init_check()) {
        return std::unexpected(std::string("cannot open the display"));
    }
    SingleInstance guard = single_instance_check(
        {context.identifier, std::chrono::milliseconds(10'000), std::move(on_forward)});
    // Another instance took this start, so this process ends with 0 and opens no window.
    if (guard.role == InstanceRole::forwarded) {
        return 0;
    }
    show_program_identity(context.identifier);
    Host state;
    state.context = &context;
    state.framework = &framework;
    state.loop = g_main_loop_new(nullptr, FALSE);
    // host points at this stack object only while the loop runs, and is reset before state goes
    // out of scope.
    host = &state;
    // The window is made from inside the loop, so its callbacks start with host already set.
    g_idle_add(on_loop_ready, nullptr);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    host = nullptr;
    return 0;
}

} // namespace quorvel
