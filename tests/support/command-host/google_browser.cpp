/*
 * Plays the user's browser during a sign-in test. On a detached thread it GETs the URL with
 * libcurl, follows up to five http or https redirects, and trusts the given CA file when one is
 * named. It discards the response bodies and gives up after thirty seconds. Failures are not
 * reported, and the caller never waits.
 */
#include "google_browser.h"

#include <curl/curl.h>

#include <thread>

namespace quorvel::test_host {

void follow_in_browser(const std::string &url, const std::string &ca_file) {
    std::thread([url, ca_file] {
        CURL *h = curl_easy_init();
        if (h == nullptr) {
            return;
        }
        auto ignore =
            +[](char *, std::size_t size, std::size_t count, void *) { return size * count; };
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (!ca_file.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        }
        // An empty proxy string makes libcurl connect directly, ignoring any proxy set in the
        // environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ignore);
        curl_easy_perform(h);
        curl_easy_cleanup(h);
    }).detach();
}

} // namespace quorvel::test_host
