/*
 * Builds the Linux AppHandle from the system's folders, URL opener, credential store, HTTPS client
 * factory and default Google endpoints; only the folders depend on the identifier.
 */
#include "platform/system_app_handle.h"

#include "google/oauth.h"

namespace quorvel {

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

} // namespace quorvel
