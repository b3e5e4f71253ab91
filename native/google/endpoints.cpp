/*
 * Gives the Google origins the program uses, with no extra trusted root.
 */
#include "google/endpoints.h"

namespace quorvel {

GoogleEndpoints google_endpoints_default() {
    return {"https://accounts.google.com", "https://oauth2.googleapis.com",
            "https://www.googleapis.com", ""};
}

} // namespace quorvel
