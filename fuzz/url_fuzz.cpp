// URL parsing of arbitrary bytes, alone and against a base taken from the input: no crash,
// no undefined behaviour, and a parsed URL's serialisation parses back to itself.
#include "common/url.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void fail(const char *what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check(const quorvel::Url &url) {
    const std::string href = quorvel::url_href(url);
    const auto again = quorvel::url_parse(href);
    if (!again)
        fail("serialisation does not parse", href);
    if (quorvel::url_href(*again) != href)
        fail("serialisation is not stable", href);
    // Every getter, for the sanitizers' sake.
    const std::string parts[] = {
        quorvel::url_protocol(url), quorvel::url_host(url),     quorvel::url_hostname(url),
        quorvel::url_port(url),     quorvel::url_pathname(url), quorvel::url_search(url),
        quorvel::url_hash(url),     quorvel::url_origin(url),
    };
    (void)parts;
    const auto pairs = quorvel::url_query_pairs(url);
    if (quorvel::form_urlencoded_parse(quorvel::form_urlencode(pairs)) != pairs) {
        fail("form pairs do not round-trip", url.query.value_or(""));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto url = quorvel::url_parse(text))
        check(*url);

    // "base\ninput": the first line as base, the rest relative to it.
    const std::size_t newline = text.find('\n');
    if (newline != std::string_view::npos) {
        if (auto base = quorvel::url_parse(text.substr(0, newline))) {
            if (auto url = quorvel::url_parse(text.substr(newline + 1), *base))
                check(*url);
        }
    }
    return 0;
}
