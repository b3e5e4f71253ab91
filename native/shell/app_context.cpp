/*
 * Builds the compiled-in application context from constants: product name and version, the main
 * window's settings, the content security policy and the two scripts every page gets. The version
 * text must pass parse_semver, and a text that fails ends the program through fatal. The policy is
 * assembled from two fixed halves with each frame source spliced into frame-src, and the same
 * sources are kept in frame_sources, so the policy text and the list of frame destinations both
 * come from one array. The asset table is held only by pointer.
 */
#include "shell/app_context.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvel {
namespace {

// The policy's frame-src, after 'self', is also what the window lets a frame navigate to.
constexpr std::string_view frame_sources[] = {"blob:", "https://accounts.google.com"};
// Ends with frame-src 'self' and no trailing space or semicolon: build_app_context appends a space
// and one source per entry of frame_sources, then policy_after_frame_sources closes the directive.
constexpr std::string_view policy_before_frame_sources =
    "default-src 'self'; script-src 'self' https://accounts.google.com; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: https://*.googleusercontent.com; font-src "
    "'self' data:; connect-src 'self' ipc: http://ipc.localhost https: http://localhost:* "
    "http://127.0.0.1:*; frame-src 'self'";
constexpr std::string_view policy_after_frame_sources =
    "; object-src 'none'; base-uri 'none'; form-action 'none'";

// Runs after the window layer has defined __QUORVEL_IPC__(cmd, args), a promise of
// {ok: value} or {err: text}. Pages get the plain error text, not an Error object.
constexpr std::string_view global_object_script = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORVEL__')) return;
  var transport = window.__QUORVEL_IPC__;
  var has = function (o, k) { return o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k); };
  function invoke(cmd, args = {}) {
    return new Promise(function (resolve, reject) {
      Promise.resolve(transport(cmd, args)).then(function (reply) {
        if (has(reply, 'ok')) resolve(reply.ok);
        else if (has(reply, 'err')) reject(reply.err);
        else reject('Command ' + cmd + ' got no answer');
      }, function (error) {
        reject(error && typeof error.message === 'string' ? error.message : String(error));
      });
    });
  }
  function openUrl(url) {
    return invoke('plugin:opener|open_url', { url: url });
  }
  function revealItemInDir(path) {
    return invoke('plugin:opener|reveal_item_in_dir', { path: path });
  }
  Object.defineProperty(window, '__QUORVEL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      opener: Object.freeze({ openUrl: openUrl, revealItemInDir: revealItemInDir })
    }),
    writable: false, enumerable: false, configurable: false
  });
})();
)js";

// Links that ask for a new target (or a Ctrl/Shift click) leave the web view for the
// system's default handler; every other click is the page's.
constexpr std::string_view link_click_script = R"js((function () {
  'use strict';
  if (window.__QUORVEL_LINKS__) return;
  Object.defineProperty(window, '__QUORVEL_LINKS__', { value: true });
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  function isAnchor(node) {
    return node !== null && typeof node === 'object' && (node.tagName === 'A' ||
      (typeof SVGAElement !== 'undefined' && node instanceof SVGAElement));
  }
  window.addEventListener('click', function (event) {
    if (event.button !== 0 || event.defaultPrevented || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      if (isAnchor(path[i])) { anchor = path[i]; break; }
    }
    if (!anchor) return;
    var raw = anchor.getAttribute('href');
    if (raw === null || raw === '') raw = anchor.getAttribute('xlink:href');
    if (raw === null || raw === '') return;
    var target = anchor.getAttribute('target');
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var href;
    try {
      href = new URL(raw, document.baseURI).href;
    } catch (e) {
      return;
    }
    if (schemes.indexOf(new URL(href).protocol) < 0) return;
    event.preventDefault();
    window.__QUORVEL__.opener.openUrl(href).catch(function () {});
  });
})();
)js";

// Prints the message and a newline to stderr and aborts, so no destructors run and no caller ever
// receives a half-built context.
[[noreturn]] void fatal(const std::string &message) {
    std::fputs(message.c_str(), stderr);
    std::fputs("\n", stderr);
    std::abort();
}

// major.minor.patch, each a number without leading zeros.
bool parse_semver(std::string_view text, SemanticVersion &version) {
    // Pointers to the three fields let one loop fill major, minor and patch in order; on a false
    // return, parts already parsed keep their new values.
    unsigned long *parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        // The first two parts end at the next dot and the last takes all that is left. Example:
        // "1.0.5" gives "1", "0", "5", while "1.0" fails at the second part, which finds no dot.
        const auto dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return false;
        }
        const auto part = text.substr(0, dot);
        // Rejects an empty part, as in "1..5", and a leading zero such as "01", while a lone "0"
        // passes.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) {
            return false;
        }
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (ec != std::errc() || ptr != part.data() + part.size()) {
            return false;
        }
        // Skips the dot after the first two parts; the last part has none to skip.
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return text.empty();
}

} // namespace

AppContext build_app_context(const AssetTable &assets) {
    AppContext context;
    context.product_name = "Quorvel";
    context.version_text = "1.0.5";
    // A mistyped version constant stops the program here instead of leaving zeros in the parsed
    // version.
    if (!parse_semver(context.version_text, context.version)) {
        fatal("invalid version in the application context: " + context.version_text);
    }
    context.identifier = "com.quorvel.desktop";
    context.package_name = "quorvel-desktop";
    context.package_description = "Quorvel app for Android, iPhone, Windows and macOS";

    WindowSettings &window = context.main_window;
    window.label = "main";
    window.page = "hub.html";
    window.title = "Quorvel";
    window.width = 1360;
    window.height = 900;
    window.min_width = 980;
    window.min_height = 650;
    window.zoom_hotkeys = false;
    window.file_drop = true;

    context.content_security_policy = std::string(policy_before_frame_sources);
    for (std::string_view source : frame_sources) {
        context.frame_sources.emplace_back(source);
        context.content_security_policy.append(" ").append(source);
    }
    context.content_security_policy += policy_after_frame_sources;
    context.global_object_script = std::string(global_object_script);
    context.link_click_script = std::string(link_click_script);
    // Only a pointer is kept, so the table passed in must outlive the returned context.
    context.assets = &assets;
    return context;
}

} // namespace quorvel
