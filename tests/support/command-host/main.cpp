// Test support: serves the real dispatcher and the real embedded pages over loopback HTTP so
// browser tests drive the program's commands without a window.
//   command-host CONFIG.json  ->  prints "listening on http://127.0.0.1:PORT", then serves
//   POST /invoke {"cmd","args"} -> {"ok": RESULT} | {"err": TEXT}; GET /opened; GET pages.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <simdjson.h>
#include <thread>

#include "../common/http1.h"
#include "commands/args.h"
#include "common/json.h"
#include "google/endpoints.h"
#include "google/oauth.h"
#include "google_browser.h"
#include "platform/credential_store.h"
#include "platform/https_client.h"
#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/ipc.h"

using namespace quorvel;
namespace http = quorvel::test_http;

namespace {

// CONFIG.json. Unknown keys are ignored; a new key gets a member here and a row in
// `config_keys` below.
struct HostConfig {
    // An empty path makes the framework report the folder as absent; see set_up_framework.
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::string client_id;
    std::string save_dialog = "cancel"; // "cancel" or the path the dialog answers with
    // {"accounts","oauth2","api","caFile"}: where Google is (the fake) and its extra root.
    GoogleEndpoints google = google_endpoints_default();
    std::string credentials = "memory"; // "memory" or "keyring" (the real Secret Service)
    std::string browser = "record";     // "record" (only list) or "follow" (also GET it)
};

using ConfigKeyReader = std::string (*)(HostConfig &, simdjson::dom::element); // "" or error

// Returns "" on success and error text otherwise. On failure `out` is left as it was.
std::string read_string(simdjson::dom::element value, std::string &out) {
    std::string_view text;
    if (value.get_string().get(text)) {
        return "must be a string";
    }
    out = std::string(text);
    return "";
}

// Each reader returns "" or error text without the key's name, and read_host_config adds the name
// in front when it prints the error.
const std::pair<std::string_view, ConfigKeyReader> config_keys[] = {
    {"configDir",
     [](HostConfig &c, simdjson::dom::element v) {
         std::string text;
         auto error = read_string(v, text);
         c.config_dir = text;
         return error;
     }},
    {"dataDir",
     [](HostConfig &c, simdjson::dom::element v) {
         std::string text;
         auto error = read_string(v, text);
         c.data_dir = text;
         return error;
     }},
    {"clientId",
     [](HostConfig &c, simdjson::dom::element v) { return read_string(v, c.client_id); }},
    {"saveDialog",
     [](HostConfig &c, simdjson::dom::element v) { return read_string(v, c.save_dialog); }},
    {"google",
     [](HostConfig &c, simdjson::dom::element v) -> std::string {
         simdjson::dom::object object;
         if (v.get_object().get(object)) {
             return "must be an object";
         }
         // Unknown subkeys are ignored. A bad one yields, for example, "caFile must be a string",
         // which is printed as "command-host: google caFile must be a string".
         for (auto [key, value] : object) {
             std::string *target = key == "accounts" ? &c.google.accounts_origin
                                   : key == "oauth2" ? &c.google.oauth2_origin
                                   : key == "api"    ? &c.google.api_origin
                                   : key == "caFile" ? &c.google.extra_ca_file
                                                     : nullptr;
             if (target != nullptr) {
                 if (auto error = read_string(value, *target); !error.empty()) {
                     return std::string(key) + " " + error;
                 }
             }
         }
         return "";
     }},
    {"credentials",
     [](HostConfig &c, simdjson::dom::element v) {
         auto error = read_string(v, c.credentials);
         if (error.empty() && c.credentials != "memory" && c.credentials != "keyring") {
             error = "must be \"memory\" or \"keyring\"";
         }
         return error;
     }},
    {"browser",
     [](HostConfig &c, simdjson::dom::element v) {
         auto error = read_string(v, c.browser);
         if (error.empty() && c.browser != "record" && c.browser != "follow") {
             error = "must be \"record\" or \"follow\"";
         }
         return error;
     }},
};

// Any read, parse or key error is printed to stderr and gives nullopt, after which main exits with
// status 2. Keys are applied in file order, so a key that appears twice keeps its last value.
std::optional<HostConfig> read_host_config(const char *path) {
    simdjson::dom::parser parser;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path).get(text)) {
        std::cerr << "command-host: cannot read " << path << "\n";
        return std::nullopt;
    }
    simdjson::dom::object object;
    if (parser.parse(text).get_object().get(object)) {
        std::cerr << "command-host: " << path << " is not a JSON object\n";
        return std::nullopt;
    }
    HostConfig config;
    for (auto [key, value] : object) {
        for (const auto &[name, reader] : config_keys) {
            if (key == name) {
                if (auto error = reader(config, value); !error.empty()) {
                    std::cerr << "command-host: " << name << " " << error << "\n";
                    return std::nullopt;
                }
            }
        }
    }
    return config;
}

// The host's main loop: the thread that runs main-thread commands and every answer.
struct MainLoop {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;

    void post(std::function<void()> job) {
        {
            std::lock_guard guard(lock);
            jobs.push_back(std::move(job));
        }
        // Notified after the lock is released, so the woken thread does not block on it straight
        // away.
        wake.notify_one();
    }
    // Never returns. Each job runs outside the lock, so a job can post further jobs without
    // deadlocking.
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return !jobs.empty(); });
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

// Every lambda and thread refers to the host by reference, which is why main keeps it in a static.
struct Host {
    HostConfig config;
    MainLoop loop;
    Framework framework;
    WindowHandle window;
    AppContext context = build_app_context(embedded_asset_table());
    // Guards `opened`. Command threads append to it through open_url, while connection threads
    // read it for GET /opened.
    std::mutex opened_lock;
    std::vector<std::string> opened;
};

void set_up_framework(Host &host) {
    AppHandle &app = host.framework.app;
    const auto config_dir = host.config.config_dir;
    const auto data_dir = host.config.data_dir;
    // The folder lambdas capture copies of the paths, not the config.
    app.folders.config_dir = [config_dir]() -> std::optional<std::filesystem::path> {
        if (config_dir.empty())
            return std::nullopt;
        return config_dir;
    };
    app.folders.data_dir = [data_dir]() -> std::optional<std::filesystem::path> {
        if (data_dir.empty())
            return std::nullopt;
        return data_dir;
    };
    // Recorded instead of launched; GET /opened lists them.
    app.open_url = [&host](const std::string &url) -> std::expected<void, std::string> {
        // The lock is held while follow_in_browser runs, which only starts a detached thread.
        std::lock_guard guard(host.opened_lock);
        host.opened.push_back(url);
        if (host.config.browser == "follow") {
            test_host::follow_in_browser(url, host.config.google.extra_ca_file);
        }
        return {};
    };
    app.https = system_https_client_factory();
    app.google = host.config.google;
    // "keyring" uses the system store under the refresh-token service and user. Otherwise each run
    // starts with a fresh in-memory store.
    app.credentials = host.config.credentials == "keyring"
                          ? system_credential_store(refresh_token_service, refresh_token_user)
                          : memory_credential_store(std::make_shared<MemoryCredentialState>());
    app.google_client_id = host.config.client_id;

    const auto answer = host.config.save_dialog;
    host.window.save_dialog =
        [answer](const SaveDialogRequest &) -> std::optional<std::filesystem::path> {
        if (answer == "cancel")
            return std::nullopt;
        return std::filesystem::path(answer);
    };

    // Every background task gets its own detached thread. Main-thread work and replies are posted
    // to the loop that main's thread runs.
    host.framework.pool.spawn = [](std::function<void()> task) {
        std::thread(std::move(task)).detach();
    };
    host.framework.pool.to_main = [&host](std::function<void()> job) {
        host.loop.post(std::move(job));
    };
}

// The raw JSON text of the top-level member `key` of a valid JSON object (the last one).
std::optional<std::string_view> raw_member(std::string_view json, std::string_view key) {
    std::size_t i = 0;
    const auto ws = [&] {
        while (i < json.size() &&
               (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
            ++i;
    };
    // Starts on the opening quote and leaves i just past the closing one. A backslash skips the
    // following character, so an escaped quote does not end the string.
    const auto skip_string = [&] { // at the opening quote
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\')
                ++i;
        }
        ++i;
    };
    // Stops at a top-level ',' or at the enclosing '}', leaving either unconsumed; a nested
    // container ends just past its closing bracket. For {"args":[1,{"a":2}],"cmd":"x"} the cursor
    // stops right after the ']'.
    const auto skip_value = [&] {
        if (json[i] == '"') {
            skip_string();
            return;
        }
        int depth = 0;
        while (i < json.size()) {
            const char c = json[i];
            if (c == '"') {
                skip_string();
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            if (c == '}' || c == ']') {
                if (depth == 0)
                    return;
                --depth;
                ++i;
                if (depth == 0)
                    return;
                continue;
            }
            if (c == ',' && depth == 0)
                return;
            ++i;
        }
    };
    // Each match overwrites the last, so the final member named `key` wins.
    std::optional<std::string_view> found;
    ws();
    if (i >= json.size() || json[i] != '{')
        return std::nullopt;
    ++i;
    for (;;) {
        ws();
        if (i >= json.size() || json[i] != '"')
            return found;
        const auto key_start = i + 1;
        skip_string();
        // The key text is compared raw, with its escapes undecoded.
        const auto name = json.substr(key_start, i - 1 - key_start);
        ws();
        // The body is taken to be valid JSON, so this character is taken to be the colon.
        ++i; // ':'
        ws();
        const auto value_start = i;
        skip_value();
        auto value = json.substr(value_start, i - value_start);
        // A scalar such as 42 ends at the next ',' or '}', so any whitespace before that delimiter
        // is trimmed off.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\n' ||
                                  value.back() == '\r' || value.back() == '\t'))
            value.remove_suffix(1);
        if (name == key)
            found = value;
        ws();
        if (i < json.size() && json[i] == ',') {
            ++i;
            continue;
        }
        return found;
    }
}

// Every status other than 200 is labelled "Bad Request"; only 200 and 400 are passed in.
http::Response json_response(int status, std::string body) {
    http::Response response;
    response.status = status;
    response.reason = status == 200 ? "OK" : "Bad Request";
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    response.body = std::move(body);
    return response;
}

// Finds the string member "cmd", where the last one wins, and hands the raw "args" text to the
// command unchanged. A missing "args" becomes null. The connection thread then blocks until the
// command calls respond. Once dispatched the status is always 200: an ok body is inserted as raw
// JSON, and error text is escaped into a JSON string.
http::Response invoke(Host &host, const std::string &body) {
    auto parsed = parse_args_json(body);
    const ArgMember *cmd = nullptr;
    if (parsed && parsed->is_object) {
        for (const auto &member : parsed->members) {
            if (member.key == "cmd" && member.value.kind == ArgValue::Kind::string)
                cmd = &member;
        }
    }
    if (!cmd) {
        return json_response(400, R"({"err":"the body must be {\"cmd\": NAME, \"args\": VALUE}"})");
    }
    CommandCall call;
    call.name = cmd->value.text;
    call.args = std::string(raw_member(body, "args").value_or("null"));
    call.window = host.window;
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto reply_future = promise->get_future();
    call.respond = [promise](CommandReply reply) { promise->set_value(std::move(reply)); };
    // The call is moved into a shared_ptr because std::function needs a copyable callable.
    // `mutable` lets the call be moved out when the job runs.
    host.loop.post([&host, call = std::make_shared<CommandCall>(std::move(call))]() mutable {
        framework_invoke(host.framework, std::move(*call));
    });
    CommandReply reply = reply_future.get();
    std::string out;
    out.reserve(reply.body.size() + 16);
    if (reply.ok) {
        out = "{\"ok\":" + reply.body + "}";
    } else {
        out = "{\"err\":";
        append_json_string(out, reply.body);
        out += "}";
    }
    return json_response(200, std::move(out));
}

// defineProperty leaves the property non-writable by default. The function posts cmd and args to
// /invoke and resolves to the parsed {"ok"} or {"err"} object.
constexpr std::string_view ipc_script = R"js(Object.defineProperty(window, '__QUORVEL_IPC__', {
  value: function (cmd, args) {
    return fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: cmd, args: args })
    }).then(function (response) { return response.json(); });
  }
});
)js";

constexpr std::string_view injected_scripts =
    R"(<script src="/__host/ipc.js"></script><script src="/__host/global.js"></script>)"
    R"(<script src="/__host/links.js"></script>)";

// The host's scripts go first in <head>, before the page's own.
std::string inject_scripts(std::string html) {
    // The tag is matched case-insensitively. It must be followed by '>' or whitespace, so
    // "<header" is skipped. For "<HTML><Head lang=x><title>", the scripts go right after "<Head
    // lang=x>". With no head tag they go at position 0.
    const std::string low = http::lower_ascii(html);
    std::size_t at = 0;
    for (auto pos = low.find("<head"); pos != std::string::npos; pos = low.find("<head", pos + 5)) {
        // A "<head" at the very end of the text reads as '\0' here, so it never matches.
        const char next = pos + 5 < low.size() ? low[pos + 5] : '\0';
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
            const auto close = low.find('>', pos);
            if (close != std::string::npos)
                at = close + 1;
            break;
        }
    }
    html.insert(at, injected_scripts);
    return html;
}

http::Response script_response(std::string_view script) {
    http::Response response;
    response.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
    response.body = std::string(script);
    return response;
}

// /opened lists the recorded URLs as a JSON array in the order they arrived. The host's three
// scripts are served next, and every other path goes to the embedded assets. Only assets that
// carry a content security policy get that header and the injected scripts.
http::Response get(Host &host, const http::Request &request) {
    const auto path = request.path();
    if (path == "/opened") {
        std::string out = "[";
        std::lock_guard guard(host.opened_lock);
        for (std::size_t i = 0; i < host.opened.size(); ++i) {
            if (i)
                out += ',';
            append_json_string(out, host.opened[i]);
        }
        return json_response(200, out + "]");
    }
    if (path == "/__host/ipc.js")
        return script_response(ipc_script);
    if (path == "/__host/global.js")
        return script_response(host.context.global_object_script);
    if (path == "/__host/links.js")
        return script_response(host.context.link_click_script);
    auto asset = lookup_page_asset(*host.context.assets, host.context.content_security_policy,
                                   request.target);
    http::Response response;
    if (!asset) {
        response.status = 404;
        response.reason = "Not Found";
        response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        response.body = "not found";
        return response;
    }
    response.headers = {{"Content-Type", asset->content_type}, {"Cache-Control", "no-store"}};
    if (asset->content_security_policy) {
        response.headers.emplace_back("Content-Security-Policy", *asset->content_security_policy);
        response.body = inject_scripts(std::move(asset->bytes));
    } else {
        response.body = std::move(asset->bytes);
    }
    return response;
}

// Runs on its own thread for each connection. The buffer persists from one request to the next on
// a keep-alive connection. HEAD returns GET's headers with an empty body, and any other method
// gets 405. The loop ends on a write failure or on a request without keep-alive, and the socket is
// then closed.
void serve_connection(Host &host, int fd) {
    std::string buffer;
    while (auto request = http::read_request(fd, buffer)) {
        http::Response response;
        if (request->method == "POST" && request->path() == "/invoke") {
            response = invoke(host, request->body);
        } else if (request->method == "GET" || request->method == "HEAD") {
            response = get(host, *request);
            if (request->method == "HEAD")
                response.body.clear();
        } else {
            response.status = 405;
            response.reason = "Method Not Allowed";
        }
        if (!http::write_response(fd, response, request->keep_alive) || !request->keep_alive) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

// Exits with 2 on bad usage or config and with 1 if listening fails. Otherwise it never returns.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: command-host CONFIG.json\n";
        return 2;
    }
    auto config = read_host_config(argv[1]);
    if (!config) {
        return 2;
    }
    static Host host;
    host.config = std::move(*config);
    set_up_framework(host);

    // Port 0 lets the system pick any free port, and the chosen port comes back in `port`.
    std::uint16_t port = 0;
    const int listener = http::listen_loopback(0, port);
    if (listener < 0) {
        std::perror("command-host: listen");
        return 1;
    }
    // std::endl flushes the line, so a parent process that reads stdout learns the address at
    // once.
    std::cout << "listening on http://127.0.0.1:" << port << std::endl;
    std::thread([listener] {
        for (;;) {
            // A failed accept is simply retried.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::thread(serve_connection, std::ref(host), fd).detach();
        }
    }).detach();
    // The main thread becomes the main loop that runs main-thread commands and every reply.
    host.loop.run();
}
