/*
 * Routes each page-to-native call. Names starting with "plugin:" are split at the first "|" into
 * plugin and command and answered here from a fixed grant; every other name goes to
 * invoke_handler, and a call it declines is answered "not found". Only opener|open_url does real
 * work, after its URL passes a scheme check.
 */
#include "shell/ipc.h"

#include <array>
#include <string_view>

#include "commands/args.h"

namespace quorvel {
namespace {

constexpr std::string_view plugin_prefix = "plugin:";

// Granted to the pages, though no such plugin is registered in the desktop program.
constexpr std::array<std::string_view, 3> google_auth_commands = {"sign_in", "sign_out",
                                                                  "refresh_token"};

// The link opener's grant: these schemes only.
bool opener_scheme_allowed(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (scheme == "mailto" || scheme == "tel") {
        return true;
    }
    return (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//");
}

CommandReply opener_open_url(Framework &framework, CommandCall &call) {
    auto reader = read_command_args("open_url", std::move(call.args));
    auto url = arg_text(reader, "url");
    if (!url) {
        return {false, std::move(url.error())};
    }
    if (!opener_scheme_allowed(*url)) {
        return {false, "Not allowed to open url " + *url};
    }
    auto opened = framework.app.open_url(*url);
    if (!opened) {
        return {false, std::move(opened.error())};
    }
    return {true, "null"};
}

CommandReply plugin_command(Framework &framework, CommandCall &call) {
    // framework_invoke calls this only for names starting with plugin_prefix, so the substr stays
    // within the name.
    const std::string_view rest = std::string_view(call.name).substr(plugin_prefix.size());
    const auto bar = rest.find('|');
    const auto plugin = rest.substr(0, bar);
    const auto command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (bar != std::string_view::npos) {
        if (plugin == "google-auth") {
            for (auto granted : google_auth_commands) {
                // A granted google-auth command is told the plugin is missing; other google-auth
                // names fall through to the ACL refusal.
                if (command == granted) {
                    return {false, "plugin google-auth not found"};
                }
            }
        }
        if (plugin == "opener" && command == "open_url") {
            return opener_open_url(framework, call);
        }
        if (plugin == "opener" && command == "reveal_item_in_dir") {
            // Granted, but this system has no file manager call to reveal an item with.
            return {false, "Revealing an item in its folder is not supported."};
        }
    }
    return {false, "Command " + call.name + " not allowed by ACL"};
}

} // namespace

void framework_invoke(Framework &framework, CommandCall call) {
    if (call.name.starts_with(plugin_prefix)) {
        auto reply = plugin_command(framework, call);
        call.respond(std::move(reply));
        return;
    }
    // A true return means invoke_handler took the call and answers it; respond is called here only
    // when it declines.
    if (invoke_handler(framework, call)) {
        return;
    }
    call.respond({false, "Command " + call.name + " not found"});
}

} // namespace quorvel
