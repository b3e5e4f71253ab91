#pragma once
// The values the framework hands to commands: never read from the page's arguments.

#include <chrono>
#include <functional>
#include <string>

#include "common/clock.h"
#include "google/endpoints.h"
#include "platform/credential_store.h"
#include "platform/folders.h"
#include "platform/https_client.h"
#include "platform/save_dialog.h"
#include "platform/url_opener.h"

namespace quorvel {

// The application handle: folders, URL opener and the OS services behind sign-in and Drive.
struct AppHandle {
    AppFolders folders;
    UrlOpener open_url;
    CredentialStore credentials;
    HttpsClientFactory https;
    GoogleEndpoints google;
    std::string google_client_id; // the build's QUORVEL_GOOGLE_CLIENT_ID in the program
    Clock now = [] { return std::chrono::system_clock::now(); };
};

// The calling window: the parent of the save dialog.
struct WindowHandle {
    SaveDialog save_dialog;
};

} // namespace quorvel
