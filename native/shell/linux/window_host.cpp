// The shell's window on Linux: GTK 4 + WebKitGTK 6.0 behind shell/window_host.h.
#include "shell/window_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "common/url.h"
#include "platform/folders.h"
#include "platform/linux/gui/save_dialog.h"
#include "platform/session_bus.h"
#include "shell/ipc.h"
#include "shell/linux/program_identity.h"

namespace quorvel {
namespace {

constexpr const char *app_scheme = "quorvel";
constexpr const char *app_origin = "quorvel://localhost";
constexpr const char *message_handler = "quorvel";
// Large arguments and byte payloads travel as a request body: the message path copies and
// converts a long text several times, a body reaches us as bytes.
constexpr const char *invoke_path = "/.quorvel/invoke";
constexpr const char *invoke_header = "Quorvel-Invoke";
// The command channel's key stands in the transport script below. Every frame sees the
// message handler, but only frames of our own pages get the script, so a call without the
// key comes from a frame of another origin.
constexpr std::string_view key_placeholder = "@CHANNEL_KEY@";

// Defines the transport the context's global object builds on: a promise of {ok} or {err}.
constexpr std::string_view transport_script = R"JS((() => {
  const key = '@CHANNEL_KEY@';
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
        'Quorvel-Invoke': key,
      },
      body,
    }).then((r) => r.text());
  // route 'message' keeps a large text on the message path (the benchmark compares the two).
  const transport = (cmd, args, route) => {
    let sent;
    try {
      cmd = String(cmd);
      if (args instanceof ArrayBuffer) {
        sent = viaBody(cmd, new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        sent = viaBody(cmd, new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        const text = JSON.stringify(args) ?? 'null';
        sent = text.length > bodyThreshold && route !== 'message'
          ? viaBody(cmd, text)
          : handler.postMessage({cmd, args: text, key});
      }
    } catch (e) {
      return Promise.resolve(failed(e));
    }
    return sent.then(reply).catch(failed);
  };
  Object.defineProperty(window, '__QUORVEL_IPC__', {value: transport});
})();)JS";

struct Host {
    const AppContext *context = nullptr;
    Framework *framework = nullptr;
    GMainLoop *loop = nullptr;
    GtkWindow *main_window = nullptr;
    WebKitWebView *view = nullptr;
    std::string label;
    WindowHandle window; // made once: every call from the main window carries it
    std::string channel_key;
    std::string home;                        // the page the main view opens with
    std::vector<std::string> frame_prefixes; // where a frame may go besides our own pages
    StartFolders folders;                    // as the start found them, checked once
};

Host *host = nullptr; // main thread only

[[noreturn]] void setup_failure(const std::string &error) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
    std::abort();
}

std::string reply_text(const CommandReply &reply) {
    if (reply.ok) {
        std::string text;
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

bool is_own_page(const char *uri) {
    return uri && std::string_view(uri).starts_with("quorvel://localhost/");
}

// Only the program's own pages reach the commands.
bool from_own_pages(WebKitWebView *view) {
    return view && is_own_page(webkit_web_view_get_uri(view));
}

// Compared in full whatever differs first, so the time taken tells nothing of the key.
bool holds_channel_key(std::string_view key) {
    const std::string &expected = host->channel_key;
    if (expected.empty() || key.size() != expected.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        difference |= static_cast<unsigned char>(key[i] ^ expected[i]);
    }
    return difference == 0;
}

std::string transport_script_with(const std::string &key) {
    std::string source(transport_script);
    source.replace(source.find(key_placeholder), key_placeholder.size(), key);
    return source;
}

WindowHandle window_handle() {
    return host->window;
}

void free_string(gpointer data) {
    delete static_cast<std::string *>(data);
}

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
    std::string_view text = uri ? uri : "";
    std::size_t at = text.find("?cmd=");
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view escaped = text.substr(at + 5);
    escaped = escaped.substr(0, escaped.find_first_of("&#"));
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
    if (!marker || !holds_channel_key(marker) ||
        !from_own_pages(webkit_uri_scheme_request_get_web_view(request))) {
        answer_not_found(request);
        return;
    }
    auto body = read_body(request);
    if (!body) {
        finish_request(request, 200, "OK",
                       reply_text({false, "The command's arguments could not be read"}),
                       "application/json", std::nullopt);
        return;
    }
    const char *type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    bool raw = type && std::strcmp(type, "application/octet-stream") == 0;
    CommandCall call;
    call.name = query_command(webkit_uri_scheme_request_get_uri(request));
    if (raw) {
        call.args = std::vector<std::uint8_t>(body->begin(), body->end());
    } else {
        call.args = std::move(*body);
    }
    call.window = window_handle();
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
    bool own_host = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
    if (uri) {
        g_uri_unref(uri);
    }
    if (!own_host || !path) {
        answer_not_found(request);
        return;
    }
    if (std::strcmp(path, invoke_path) == 0) {
        if (method && std::strcmp(method, "POST") == 0) {
            invoke_from_body(request);
        } else {
            answer_not_found(request);
        }
        return;
    }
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

gboolean on_script_message(WebKitUserContentManager *, JSCValue *message,
                           WebKitScriptMessageReply *reply, gpointer) {
    JSCContext *js = jsc_value_get_context(message);
    auto send = [js, reply](const CommandReply &answer) {
        auto *text = new std::string(reply_text(answer));
        GBytes *bytes = g_bytes_new_with_free_func(text->data(), text->size(), free_string, text);
        JSCValue *value = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    };
    if (!from_own_pages(host->view) || !jsc_value_is_object(message) ||
        !holds_channel_key(string_property(message, "key"))) {
        send({false, "Command call refused"});
        return TRUE;
    }
    CommandCall call;
    call.name = string_property(message, "cmd");
    call.args = string_property(message, "args");
    call.window = window_handle();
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

// Frames of our own pages only (the hub's application frames included); a frame of another
// origin, or an empty or blob frame, gets none of the program's scripts.
void add_script(WebKitUserContentManager *manager, const std::string &source) {
    static const char *const own_pages[] = {"quorvel://localhost/*", nullptr};
    WebKitUserScript *script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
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

// The main view shows only the program's own pages. A frame may also show the policy's frame
// sources (a scheme, or an origin and whatever lies below it) and the empty documents frames
// start with.
std::vector<std::string> frame_prefixes(const std::vector<std::string> &sources) {
    std::vector<std::string> prefixes = {"about:blank", "about:srcdoc"};
    for (const std::string &source : sources) {
        prefixes.push_back(source.ends_with(':') ? source : source + "/");
    }
    return prefixes;
}

bool frame_may_show(std::string_view uri) {
    for (const std::string &prefix : host->frame_prefixes) {
        if (uri.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// A link the user clicked to a place the default handler takes.
bool user_opened_link(WebKitNavigationAction *action, const char *uri) {
    if (webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        !webkit_navigation_action_is_user_gesture(action) || !uri) {
        return false;
    }
    auto url = url_parse(uri);
    return url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" ||
                   url->scheme == "tel");
}

// Through the link opener the link-click script calls, with the same checks.
void open_outside(const char *uri) {
    std::string args = "{\"url\":";
    append_json_string(args, uri);
    args += '}';
    CommandCall call;
    call.name = "plugin:opener|open_url";
    call.args = std::move(args);
    call.window = window_handle();
    call.respond = [](CommandReply) {}; // no page asked, so nobody to tell of a failure
    framework_invoke(*host->framework, std::move(call));
}

WebKitNavigationAction *navigation_action(WebKitPolicyDecision *decision) {
    return webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

const char *navigation_uri(WebKitNavigationAction *action) {
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// The decision does not say which frame navigates. An outside place no frame may show is
// refused outright; one a frame may show is let through here and stopped at its response
// (or, for an empty document, at its commit) when it is the main frame's.
void decide_navigation(WebKitPolicyDecision *decision) {
    WebKitNavigationAction *action = navigation_action(decision);
    const char *uri = navigation_uri(action);
    if (is_own_page(uri)) {
        webkit_policy_decision_use(decision);
    } else if (user_opened_link(action, uri)) {
        webkit_policy_decision_ignore(decision);
        open_outside(uri);
    } else if (uri && frame_may_show(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
}

// Never a new view or window. A target="_blank" click is normally taken by the link-click
// script, which cancels the click, so no decision arrives for it; this one comes for links
// that script leaves (a middle click, a frame without our scripts).
void decide_new_window(WebKitPolicyDecision *decision) {
    WebKitNavigationAction *action = navigation_action(decision);
    const char *uri = navigation_uri(action);
    webkit_policy_decision_ignore(decision);
    if (user_opened_link(action, uri)) {
        open_outside(uri);
    }
}

// The page is never told that a download was refused; test builds say so on stderr, one line
// each, so a test can wait for the refusals instead of for files that should not come.
void report_refused_download([[maybe_unused]] const char *uri) {
#ifdef QUORVEL_TEST_BUILD
    std::fprintf(stderr, "download refused: %s\n", uri ? uri : "");
#endif
}

// Nothing is downloaded: what the view cannot show is dropped, like an outside page in the
// main frame.
void decide_response(WebKitPolicyDecision *decision) {
    auto *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char *uri =
        webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        report_refused_download(uri);
    } else if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
               !is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
    } else {
        webkit_policy_decision_use(decision);
    }
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        decide_navigation(decision);
        break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        decide_new_window(decision);
        break;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        decide_response(decision);
        break;
    default:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
}

// An empty document has no response to stop it at: if one replaces the main frame's page,
// the program's page comes back.
void on_main_frame_committed(WebKitWebView *view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED && !is_own_page(webkit_web_view_get_uri(view))) {
        webkit_web_view_load_uri(view, host->home.c_str());
    }
}

// A refused or unreachable outside page leaves ours as it was, without an error page.
gboolean on_load_failed(WebKitWebView *, WebKitLoadEvent, const char *uri, GError *, gpointer) {
    return !is_own_page(uri);
}

// Files reach the disk only through save_export and its dialog. Cancelled here, a download
// never reaches decide-destination, so no folder is ever chosen for it.
void on_download_started(WebKitNetworkSession *, WebKitDownload *download, gpointer) {
    const char *uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    webkit_download_cancel(download);
    report_refused_download(uri);
}

void keep_to_own_pages(WebKitWebView *view, const AppContext &context) {
    host->home = std::string(app_origin) + "/" + context.main_window.page;
    host->frame_prefixes = frame_prefixes(context.frame_sources);
    WebKitNetworkSession *session = webkit_web_view_get_network_session(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_main_frame_committed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

// Drops from other programs are the window's: it takes them and the web view never sees
// them, so a dropped file or link can neither load nor reload a page. Drags that start in
// the page are the engine's. A drop is taken as a copy or a link, never as a move, so the
// other program keeps what was dragged.
bool from_outside(GdkDrop *drop) {
    return drop && !gdk_drop_get_drag(drop);
}

GdkDragAction taken_action(GdkDrop *drop) {
    GdkDragAction offered = gdk_drop_get_actions(drop);
    if (offered & GDK_ACTION_COPY) {
        return GDK_ACTION_COPY;
    }
    return (offered & GDK_ACTION_LINK) ? GDK_ACTION_LINK : static_cast<GdkDragAction>(0);
}

gboolean on_drop_accept(GtkDropTargetAsync *, GdkDrop *drop, gpointer) {
    return from_outside(drop) && taken_action(drop) != 0;
}

GdkDragAction on_drop_motion(GtkDropTargetAsync *, GdkDrop *drop, double, double, gpointer) {
    return taken_action(drop);
}

gboolean on_drop(GtkDropTargetAsync *, GdkDrop *drop, double, double, gpointer) {
    gdk_drop_finish(drop, taken_action(drop));
    return TRUE;
}

// Runs on the web view before its own drop handling: an outside drag's motion and drop stop
// here (the window's target above has already answered them).
gboolean on_view_dnd_event(GtkEventControllerLegacy *, GdkEvent *event, gpointer) {
    GdkEventType type = gdk_event_get_event_type(event);
    return (type == GDK_DRAG_MOTION || type == GDK_DROP_START) &&
           from_outside(gdk_dnd_event_get_drop(event));
}

void take_outside_drops(GtkWidget *window, GtkWidget *view) {
    GtkDropTargetAsync *target = gtk_drop_target_async_new(
        nullptr, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    g_signal_connect(target, "accept", G_CALLBACK(on_drop_accept), nullptr);
    g_signal_connect(target, "drag-enter", G_CALLBACK(on_drop_motion), nullptr);
    g_signal_connect(target, "drag-motion", G_CALLBACK(on_drop_motion), nullptr);
    g_signal_connect(target, "drop", G_CALLBACK(on_drop), nullptr);
    gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(target));

    GtkEventController *stop = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(stop, GTK_PHASE_CAPTURE);
    g_signal_connect(stop, "event", G_CALLBACK(on_view_dnd_event), nullptr);
    gtk_widget_add_controller(view, stop);
}

void on_main_window_destroyed(GtkWidget *, gpointer) {
    host->main_window = nullptr;
    host->view = nullptr;
    g_main_loop_quit(host->loop);
}

// One refusal in one line, with what to do about the folder to change when there is one.
std::string refusal_line(const FolderRefusal &refusal) {
    std::string line = folder_refusal_text(refusal);
    if (const std::string advice = folder_refusal_advice(refusal); !advice.empty()) {
        line += " " + advice + ", then start Quorvel again.";
    }
    return line;
}

// What the user reads, in the window and on standard error, when the pages cannot run.
std::string web_view_refusal_text(const std::vector<FolderRefusal> &refused) {
    std::string text = "Quorvel cannot open your data.\n\n";
    if (refused.empty()) {
        return text + "Quorvel cannot tell where to keep it: no folder is named for it (by "
                      "XDG_DATA_HOME and XDG_CACHE_HOME, or by HOME), and your account has no "
                      "home folder. Set HOME, then start Quorvel again.";
    }
    for (const FolderRefusal &refusal : refused) {
        text += refusal_line(refusal) + "\n\n";
    }
    return text + "Quorvel keeps the pages' data only in folders of your own, so that nobody "
                  "else can read or replace it.";
}

void set_window_settings(GtkWidget *window, const WindowSettings &settings) {
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_widget_set_size_request(window, settings.min_width, settings.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), settings.closable);
}

// The main window with the refusal in place of the pages: no web view is made, so nothing
// keeps the pages' data in a place the user would not find again or loses it at exit.
void create_refusal_window(const std::string &text) {
    const WindowSettings &settings = host->context->main_window;
    GtkWidget *window = gtk_window_new();
    if (!window) {
        setup_failure("the window could not be created");
    }
    set_window_settings(window, settings);
    // A path need not be UTF-8; the label shows only valid text.
    gchar *shown = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    GtkWidget *label = gtk_label_new(shown);
    g_free(shown);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR); // paths have no spaces
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);                // so the path can be copied
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    for (auto set_margin : {gtk_widget_set_margin_start, gtk_widget_set_margin_end,
                            gtk_widget_set_margin_top, gtk_widget_set_margin_bottom}) {
        set_margin(label, 48);
    }
    // However long the text, the window keeps its size: the text scrolls.
    GtkWidget *scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), label);
    gtk_window_set_child(GTK_WINDOW(window), scrolled);
    g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroyed), nullptr);
    host->main_window = GTK_WINDOW(window);
    host->label = settings.label;
    if (settings.visible) {
        gtk_window_present(GTK_WINDOW(window));
    }
}

void create_main_window() {
    const AppContext &context = *host->context;
    const WindowSettings &settings = context.main_window;

    const auto &folders = host->folders.web_view;
    if (!folders) {
        create_refusal_window(web_view_refusal_text(host->folders.web_view_refused));
        return;
    }
    WebKitNetworkSession *session =
        webkit_network_session_new(folders->data.c_str(), folders->cache.c_str());
    if (!session) {
        setup_failure("the web view's network session could not be created");
    }
    WebKitWebContext *web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, app_scheme, serve_app_scheme, nullptr,
                                           nullptr);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, message_handler, nullptr)) {
        setup_failure("the command channel could not be registered");
    }
    g_signal_connect(content, "script-message-with-reply-received::quorvel",
                     G_CALLBACK(on_script_message), nullptr);
    host->channel_key = random_base64url(32);
    add_script(content, transport_script_with(host->channel_key));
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
    keep_to_own_pages(WEBKIT_WEB_VIEW(view_widget), context);

    GtkWidget *window = gtk_window_new();
    if (!window) {
        setup_failure("the window could not be created");
    }
    set_window_settings(window, settings);
    gtk_window_set_child(GTK_WINDOW(window), view_widget);
    if (settings.file_drop) {
        take_outside_drops(window, view_widget);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroyed), nullptr);

#ifdef QUORVEL_TEST_BUILD
    g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), nullptr);
#endif
    host->main_window = GTK_WINDOW(window);
    host->window = {gtk_save_dialog(host->main_window)};
    host->view = WEBKIT_WEB_VIEW(view_widget);
    host->label = settings.label;

    webkit_web_view_load_uri(host->view, host->home.c_str());
    if (settings.visible) {
        gtk_window_present(GTK_WINDOW(window));
    }
    if (settings.focused) {
        gtk_widget_grab_focus(view_widget);
    }
}

// Without a run-time folder of the session, the guard's folder is found through a link in the
// data folder: the user's own, and not a place anyone clears as they might a cache.
std::optional<OwnFolder> guard_link_folder(const AppFolders &folders) {
    auto data = folders.data_dir ? folders.data_dir() : std::nullopt;
    if (!data) {
        return std::nullopt;
    }
    return OwnFolder{*data, web_view_cannot_take};
}

gboolean on_loop_ready(gpointer) {
    create_main_window();
    return G_SOURCE_REMOVE;
}

} // namespace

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
    // What the XDG rules ignore, no library of ours takes for a folder either.
    drop_relative_xdg_values();
    // Before the display: a start that only forwards has no use for it, and a burst of them
    // is then done in the time of a message each.
    SingleInstance guard =
        single_instance_check({context.identifier, std::chrono::milliseconds(10'000),
                               std::move(on_forward), guard_link_folder(framework.app.folders)});
    if (guard.role == InstanceRole::forwarded) {
        return 0;
    }
    name_program(context.identifier, context.product_name);
    // Only the start that keeps running looks at the folders: a forwarding one changes nothing.
    // Before the toolkit starts: its libraries then write only where these are.
    StartFolders folders = prepare_app_folders(framework.app.folders);
    framework.app.folders = folders.folders;
    keep_library_files_in(folders, guard.folder);
    // Before anything connects: a bus started for us must not take our mask and folders.
    find_session_bus_as_given();
    if (!gtk_init_check()) {
        // A start without a display is the user's situation, not a fault of the program: it
        // says so and ends with a failure status instead of the fatal stop.
        std::fprintf(stderr, "error while running Quorvel: cannot open the display\n");
        return 1;
    }
    for (const FolderRefusal &refusal : folders.refused) {
        std::fprintf(stderr, "Quorvel: %s\n", refusal_line(refusal).c_str());
    }
    if (!folders.web_view) {
        std::fprintf(stderr, "%s\n", web_view_refusal_text(folders.web_view_refused).c_str());
    }
    std::fflush(stderr);
    show_program_identity(context.identifier);
    Host state;
    state.context = &context;
    state.framework = &framework;
    state.folders = std::move(folders);
    state.loop = g_main_loop_new(nullptr, FALSE);
    host = &state;
    g_idle_add(on_loop_ready, nullptr);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    host = nullptr;
    return 0;
}

} // namespace quorvel
