/*
 * Sends HTTPS requests through a single libcurl easy handle per client, trusting only a root set
 * made from the built-in PEM bundle plus an optional extra file. build_client initialises libcurl
 * once, builds the roots and wraps send_on in a closure that shares the CurlClient. For each
 * request, send_on takes the client's lock, resets and reconfigures the handle, and runs the
 * transfer. A Transfer on send_on's stack is given to on_header and on_body, which read the status
 * and Content-Length, enforce the limits by returning 0, and collect the body; send_on then turns
 * libcurl's result and those flags into a response or an error text.
 */
#include "platform/https_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace quorvel {

// Built-in PEM roots, copied into each client's root text by their byte size.
extern const unsigned char builtin_ca_bundle[];
extern const std::size_t builtin_ca_bundle_size;

namespace {

// Runs curl_global_init a single time per process, whatever thread builds the first client; a
// failure aborts the process.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            std::fputs("libcurl could not be initialised\n", stderr);
            std::abort();
        }
    });
}

// Every setopt result goes through here, so an option libcurl refuses aborts the process instead
// of sending a request configured differently from what send_on asked for.
void check(CURLcode code, const char *what) {
    if (code != CURLE_OK) {
        std::fprintf(stderr, "libcurl refused %s: %s\n", what, curl_easy_strerror(code));
        std::abort();
    }
}

// Lowers only the text's ASCII capitals, so the prefix must already be lower case:
// "Content-Length:" matches "content-length:", but an upper-case prefix never matches.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Trims spaces, tabs and the line ending, then reads decimal digits; an empty value or any
// non-digit gives nullopt. The overflow test is conservative: once value exceeds (UINT64_MAX - 9)
// / 10, the next digit is refused even where it would still fit.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// One request's progress, seen by the libcurl callbacks.
struct Transfer {
    // Points at send_on's argument for the life of one transfer; it supplies both limits and the
    // optional body_sink.
    const HttpRequest *request = nullptr;
    HttpResponse response;
    std::uint64_t body_size = 0; // bytes of this reply's body so far

    // The caller's body_sink when set, else response.body; on_header's reserve and on_body's
    // appends both go through this.
    std::string &body() { return request->body_sink ? *request->body_sink : response.body; }
    // Taken from the latest "HTTP/" line; 0 when the three characters after its first space are
    // not all digits.
    unsigned head_status = 0;
    std::optional<std::uint64_t> content_length;
    // Set at the blank line of a final (non-1xx) head; send_on uses it to tell a cut-off body from
    // a failed request.
    bool head_done = false;
    // Lets send_on return the partial response instead of an error when a callback aborted the
    // transfer.
    bool stopped_by_limit = false;
};

// libcurl calls this once per header line, line ending included; returning n continues, returning
// 0 makes libcurl abort the transfer.
std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new head: interim 1xx heads are followed by the final one.
        t->content_length.reset();
        std::size_t space = line.find(' ');
        t->head_status = 0;
        // "HTTP/1.1 204 No Content" gives 204; "HTTP/1.1 2x4" gives 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            for (std::size_t i = space + 1; i < space + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') {
                    t->head_status = 0;
                    break;
                }
                t->head_status = t->head_status * 10 + static_cast<unsigned>(c - '0');
            }
        }
        return n;
    }
    if (starts_with_no_case(line, "content-length:")) {
        // Skips the 15 characters of "content-length:"; a length repeated within one head keeps
        // the last value.
        t->content_length = parse_length(line.substr(15));
        return n;
    }
    // A blank line ends a head; a 1xx head such as 100 is passed over, so head_done waits for the
    // final head.
    if (line == "\r\n" || line == "\n") {
        if (t->head_status >= 100 && t->head_status < 200) {
            return n;
        }
        t->head_done = true;
        t->response.status = t->head_status;
        const auto &limit = t->request->declared_length_limit;
        // Only when both a declared limit and a Content-Length exist: a declared 5000 bytes
        // against a limit of 4096 aborts before any body is read.
        if (limit && t->content_length && *t->content_length > *limit) {
            t->response.declared_over_limit = true;
            t->stopped_by_limit = true;
            return 0;
        }
        // One allocation for a declared body (within the limit) instead of growing through
        // many copies of large downloads. A claimed length is trusted only up to 64 MiB.
        if (t->content_length && *t->content_length <= t->request->body_limit &&
            *t->content_length <= (std::uint64_t{64} << 20)) {
            std::string &body = t->body();
            body.reserve(body.size() + static_cast<std::size_t>(*t->content_length));
        }
    }
    return n;
}

// With body_size 900, a limit of 1000 and a 300-byte chunk, 100 bytes are kept, body_size becomes
// 1000 and returning 0 aborts. A chunk ending exactly on the limit is kept whole. body_size counts
// only this transfer, even when body_sink already held text.
std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    std::size_t n = size * count;
    const std::uint64_t limit = t->request->body_limit;
    std::string &body = t->body();
    if (t->body_size + n > limit) {
        body.append(data, static_cast<std::size_t>(limit - t->body_size));
        t->body_size = limit;
        t->response.body_over_limit = true;
        t->stopped_by_limit = true;
        return 0;
    }
    body.append(data, n);
    t->body_size += n;
    return n;
}

// Shared by every copy of the HttpsClient closure; the handle lives until the last copy goes.
struct CurlClient {
    std::mutex lock; // one request at a time on the handle
    CURL *handle = nullptr;
    std::string roots; // PEM text: the built-in bundle and the extra root
    // Used as both the whole-transfer and the connect timeout.
    std::chrono::milliseconds deadline{};

    ~CurlClient() {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
    }
};

// Owns one request's curl_slist; it lives in send_on's scope until after curl_easy_perform, which
// reads the list.
struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string &line) {
        curl_slist *next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            std::fputs("out of memory for request headers\n", stderr);
            std::abort();
        }
        list = next;
    }
};

// The lock is held for the whole transfer, so concurrent callers wait their turn on the one
// handle.
std::expected<HttpResponse, std::string> send_on(CurlClient &client, const HttpRequest &request) {
    std::lock_guard guard(client.lock);
    CURL *h = client.handle;
    // A reset keeps the live connections, so requests of one client reuse them.
    curl_easy_reset(h);

    // transfer and error_text are handed to libcurl as pointers and stay valid only until this
    // call returns; the reset at the next request drops them from the handle.
    Transfer transfer;
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {};

    // NOCOPY: libcurl reads client.roots in place, and the roots change only in build_client.
    curl_blob roots{client.roots.data(), client.roots.size(), CURL_BLOB_NOCOPY};
    ProxyChoice proxy =
        proxy_from_environment("https", [](const char *name) { return std::getenv(name); });

    HeaderList headers;
    bool has_content_type = false;
    for (const auto &[name, value] : request.headers) {
        headers.add(name + ": " + value);
        // An exact name match in any case: "Content-Type" counts, "Content-Type-X" does not.
        if (starts_with_no_case(name, "content-type") && name.size() == 12) {
            has_content_type = true;
        }
    }
    headers.add("Expect:"); // no 100-continue round trip for larger bodies
    if (!has_content_type) {
        headers.add("Content-Type:"); // libcurl would add a form type to any POST
    }

    check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()), "URL");
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "no signals");
    check(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}), "HTTP/1.1");
    check(curl_easy_setopt(h, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}), "TLS version");
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "peer check");
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "host check");
    // With no file or path set, the blob below is the only source of roots.
    check(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr), "no CA file");
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), "no CA path");
    check(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots), "roots");
    check(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots), "proxy roots");
    check(curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str()), "proxy");
    check(curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str()), "no proxy");
    check(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L), "proxy heads");
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.deadline.count())),
          "deadline");
    check(
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.deadline.count())),
        "connect deadline");
    check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list), "headers");
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "header callback");
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer), "header data");
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "body callback");
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer), "body data");
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text), "error buffer");

    // A non-empty body, or POST, PATCH or PUT even with an empty body, is sent as a body with an
    // explicit size.
    bool sends_body = !request.body.empty() || request.method == "POST" ||
                      request.method == "PATCH" || request.method == "PUT";
    if (sends_body) {
        check(curl_easy_setopt(h, CURLOPT_POST, 1L), "POST");
        check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(request.body.size())),
              "body size");
        check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()), "body");
    } else {
        check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "GET");
    }
    // Other methods keep the body setup chosen above but replace the verb, e.g. DELETE or PUT.
    if (request.method != "GET" && request.method != "POST") {
        check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "method");
    }

    CURLcode rc = curl_easy_perform(h);
    // On success, libcurl's final response code replaces the status taken from the head.
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<unsigned>(status);
        return std::move(transfer.response);
    }
    // A limit abort returns the response with its over-limit flag and the body kept so far.
    if (transfer.stopped_by_limit) {
        return std::move(transfer.response);
    }
    // The final head arrived but the body broke off, e.g. on a timeout: the status and partial
    // body come back with body_incomplete set.
    if (transfer.head_done) {
        transfer.response.body_incomplete = true;
        return std::move(transfer.response);
    }
    std::string text = curl_easy_strerror(rc);
    if (error_text[0] != '\0') {
        text += ": ";
        text += error_text;
    }
    return std::unexpected(text);
}

std::expected<HttpsClient, std::string> build_client(const HttpsClientSettings &settings) {
    init_curl_once();
    auto client = std::make_shared<CurlClient>();
    client->deadline = settings.deadline;
    // The roots always begin with the built-in bundle.
    client->roots.assign(reinterpret_cast<const char *>(builtin_ca_bundle), builtin_ca_bundle_size);
    if (!settings.extra_ca_file.empty()) {
        std::ifstream in(settings.extra_ca_file, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        // A missing, unreadable or empty extra file fails the whole build.
        if (!in || pem.str().empty()) {
            return std::unexpected("cannot read the extra root " + settings.extra_ca_file);
        }
        // Keeps the extra file's first line apart from the bundle's last one.
        client->roots += "\n";
        client->roots += pem.str();
    }
    client->handle = curl_easy_init();
    if (client->handle == nullptr) {
        return std::unexpected("cannot create a libcurl handle");
    }
    // The closure copies the shared_ptr, so all copies of the client share one handle, lock and
    // connection cache.
    return HttpsClient{[client](const HttpRequest &request) { return send_on(*client, request); }};
}

// The lower-case name is tried first; a value that is an empty string counts as unset, so
// https_proxy="" with HTTPS_PROXY set picks the latter.
std::string env_value(const std::function<const char *(const char *)> &env, const char *lower,
                      const char *upper) {
    for (const char *name : {lower, upper}) {
        const char *value = env(name);
        if (value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return {};
}

} // namespace

// Nothing applies gives an empty proxy, which send_on passes to CURLOPT_PROXY and which turns
// proxying off in libcurl.
ProxyChoice proxy_from_environment(const std::string &scheme,
                                   const std::function<const char *(const char *)> &env) {
    // Under CGI, HTTP_PROXY may come from a request header ("Proxy:"), so trust none of them.
    if (env("REQUEST_METHOD") != nullptr) {
        return {};
    }
    ProxyChoice choice;
    if (scheme == "https") {
        choice.proxy = env_value(env, "https_proxy", "HTTPS_PROXY");
    } else if (scheme == "http") {
        choice.proxy = env_value(env, "http_proxy", "HTTP_PROXY");
    }
    // all_proxy is the fallback for any scheme, including ones other than https and http.
    if (choice.proxy.empty()) {
        choice.proxy = env_value(env, "all_proxy", "ALL_PROXY");
    }
    // no_proxy is read only once some proxy was chosen.
    if (!choice.proxy.empty()) {
        choice.no_proxy = env_value(env, "no_proxy", "NO_PROXY");
    }
    return choice;
}

// Each call through the factory builds an independent client with its own handle and lock.
HttpsClientFactory system_https_client_factory() {
    return build_client;
}

} // namespace quorvel
