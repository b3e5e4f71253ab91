#pragma once
// WHATWG URL parsing and serialisation, application/x-www-form-urlencoded parsing and
// serialising. Parse failures carry one of seven fixed English descriptions ("empty host",
// "invalid port number", ...), which commands hand to the page unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// A parsed URL; every field is already in its serialised (percent-encoded, lower-cased) form.
struct Url {
    std::string scheme; // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host; // domain, dotted IPv4, "[v6]", opaque host, or "" (empty host)
    std::optional<std::uint16_t> port; // null when absent or the scheme's default
    std::vector<std::string> path;     // segments; a single item when opaque_path
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL (no base).
std::expected<Url, std::string> url_parse(std::string_view input);
// Parses `input` relative to `base`.
std::expected<Url, std::string> url_parse(std::string_view input, const Url &base);

bool url_is_special(const Url &url);

std::string url_href(const Url &url);
std::string url_protocol(const Url &url); // "https:"
std::string url_host(const Url &url);     // hostname plus ":" port when there is one
std::string url_hostname(const Url &url);
std::string url_port(const Url &url);
std::string url_pathname(const Url &url);
std::string url_search(const Url &url); // "?" + query, or "" when the query is null or empty
std::string url_hash(const Url &url);   // "#" + fragment, or "" when null or empty
std::string url_origin(const Url &url); // "scheme://host[:port]" or "null"

// Percent-decodes bytes: "%XX" with two hex digits becomes that byte, anything else stays.
std::string percent_decode(std::string_view in);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parse: "&"-separated, "+" is a space, percent-decoded,
// invalid UTF-8 replaced by U+FFFD.
FormPairs form_urlencoded_parse(std::string_view text);
// The URL's query parsed as a form (no pairs when it has no query).
FormPairs url_query_pairs(const Url &url);
// Value of the first pair called `name`.
std::optional<std::string> form_pairs_get(const FormPairs &pairs, std::string_view name);
// Serialises pairs: letters, digits and * - . _ kept, space as "+", the rest as %XX.
std::string form_urlencode(const FormPairs &pairs);

} // namespace quorvel
