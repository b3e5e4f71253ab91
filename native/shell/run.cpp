#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "google/endpoints.h"
#include "google/oauth.h"
#include "platform/credential_store.h"
#include "platform/folders.h"
#include "platform/https_client.h"
#include "platform/task_pool.h"
#include "platform/thread.h"
#include "platform/url_opener.h"
#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/window_host.h"

namespace quorvel {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string &message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// The real program's handle: the system's folders, URL opener, keyring and HTTPS client,
// Google's published endpoints and the build's client identifier.
AppHandle system_app_handle(std::string_view identifier) {
    AppHandle app;
    app.folders = system_app_folders(identifier);
    app.open_url = system_url_opener();
    app.credentials = system_credential_store(refresh_token_service, refresh_token_user);
    app.https = system_https_client_factory();
    app.google = google_endpoints_default();
    app.google_client_id = QUORVEL_GOOGLE_CLIENT_ID;
    return app;
}

} // namespace

void focus_main_window(const AppHandle &, const ForwardedArgs &, const std::string &) {
    present_window("main");
}

void run() {
    // Before anything creates a file: what the program and its web view keep is the user's alone.
    keep_new_files_private();
    // The framework record: the registrations below fill it in this order.
    auto framework = std::make_unique<Framework>();
    UrlOpener link_opener = system_url_opener();
    std::function<void(ForwardedStart)> on_second_start =
        [app = &framework->app](ForwardedStart start) {
            focus_main_window(*app, start.args, start.cwd);
        };
    // The managed sign-in state (framework->runtime) starts with its token slot empty; every
    // page call reaches invoke_handler through framework_invoke in the window layer.

    std::optional<AppContext> context;
    auto built = run_on_own_thread("ctx-build", context_stack_bytes,
                                   [&] { context = build_app_context(embedded_asset_table()); });
    if (!built) {
        fatal("unable to create thread with 8MiB stack: " + built.error());
    }

    framework->app = system_app_handle(context->identifier);
    framework->app.open_url = std::move(link_opener);
    framework->pool = system_task_pool();
    auto status = run_window_app(*context, *framework, std::move(on_second_start));
    if (!status) {
        fatal("error while running Quorvel: " + status.error());
    }
    std::exit(*status);
}

} // namespace quorvel
