/*
 * Checks the program's URL parser and its form-encoding helpers, first against the
 * web-platform-tests JSON case files and then against hand-written cases. The JSON tests load a
 * file from the source tree with simdjson and walk its top-level array, skipping entries that are
 * not objects. Each case is checked either for failure or for every listed component, through one
 * table of getters. The hand-written tests pin exact failure texts, normalised href output,
 * query-pair lookup against a base, form parsing, and a serialise-then-parse round trip.
 */
#include "common/url.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <set>
#include <string>
#include <vector>

namespace {

using quorvel::FormPairs;
using quorvel::Url;
using quorvel::url_parse;

// Reads a case file from the tests/data/url folder under QUORVEL_SOURCE_DIR. A failed load is
// recorded as a non-fatal failure that names the file, and the empty string is still returned, so
// the caller's ASSERT on the array parse is what stops the test.
simdjson::padded_string load_cases(const char *name) {
    simdjson::padded_string json;
    const auto error =
        simdjson::padded_string::load(std::string(QUORVEL_SOURCE_DIR) + "/tests/data/url/" + name)
            .get(json);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(error, simdjson::SUCCESS) << name;
    return json;
}

// The element must hold a JSON string; the field is taken as text without any check of its type.
std::string text_of(simdjson::dom::element value) {
    return std::string(std::string_view(value));
}

// Pairs a key of the case files with the getter that yields the same component from a parsed Url,
// so that a single loop can compare every component.
struct Component {
    const char *key;
    std::string (*get)(const Url &);
};

// username and password are read straight from the Url's fields, and every other component comes
// through its url_ function.
const Component components[] = {
    {"href", quorvel::url_href},
    {"origin", quorvel::url_origin},
    {"protocol", quorvel::url_protocol},
    {"username", [](const Url &u) { return u.username; }},
    {"password", [](const Url &u) { return u.password; }},
    {"host", quorvel::url_host},
    {"hostname", quorvel::url_hostname},
    {"port", quorvel::url_port},
    {"pathname", quorvel::url_pathname},
    {"search", quorvel::url_search},
    {"hash", quorvel::url_hash},
};

// Every case of the web-platform-tests URL data: the parse result, each component given, and
// failure where one is expected. Comment strings between cases are skipped.
TEST(Url, WebPlatformTestsUrlData) {
    simdjson::dom::parser parser;
    const auto json = load_cases("urltestdata.json");
    simdjson::dom::array cases;
    ASSERT_EQ(parser.parse(json).get_array().get(cases), simdjson::SUCCESS);
    int checked = 0;
    for (simdjson::dom::element item : cases) {
        simdjson::dom::object test;
        // Entries that are not objects are the comment strings between cases.
        if (item.get_object().get(test) != simdjson::SUCCESS) {
            continue;
        }
        const std::string input = text_of(test["input"]);
        std::string label = "input <" + input + ">";
        std::expected<Url, std::string> parsed;
        // A null base means the input is parsed alone. Otherwise the base is parsed first, and it
        // must succeed before the input is resolved against it.
        if (test["base"].is_null()) {
            parsed = url_parse(input);
        } else {
            const std::string base_text = text_of(test["base"]);
            label += " base <" + base_text + ">";
            const auto base = url_parse(base_text);
            ASSERT_TRUE(base.has_value()) << label << ": base failed: " << base.error();
            parsed = url_parse(input, *base);
        }
        // Counts every object case, expected failures included, so that the bound at the end
        // catches a file that loaded but held far too few cases.
        ++checked;
        bool failure = false;
        // A missing "failure" key leaves failure false, so the case is checked for success.
        if (test["failure"].get(failure) == simdjson::SUCCESS && failure) {
            EXPECT_FALSE(parsed.has_value())
                << label << " parsed as " << quorvel::url_href(*parsed);
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << label << " failed: " << parsed.error();
            continue;
        }
        for (const auto &component : components) {
            std::string_view expected;
            // Components that a case does not list are skipped rather than compared with empty
            // text.
            if (test[component.key].get(expected) != simdjson::SUCCESS) {
                continue;
            }
            EXPECT_EQ(component.get(*parsed), expected) << label << " component " << component.key;
        }
    }
    EXPECT_GT(checked, 800);
}

// Cases that follow the IDNA mapping data of Unicode 15.1 and 16.0; Debian 12's ICU 72 carries
// Unicode 15.0's, which refuses or maps these code points differently.
const std::set<std::string> newer_idna_data_cases = {
    "look\u180Eout.net", // U+180E became ignored
    "look\u206Bout.net", // U+206B became ignored
    "\u04C0.com",        // mapped to U+04CF
    "\U0002F868.com",    // mapped to U+36FC
    "\u2183.com",        // mapped to U+2184
    "\u1E9E.com",        // maps to U+00DF, no longer to "ss"
    "\u1E9E.foo.com",
};

// Host-to-ASCII cases, checked as the web-platform-tests do: inside "https://" + host + "/x".
TEST(Url, WebPlatformTestsToAscii) {
    simdjson::dom::parser parser;
    const auto json = load_cases("toascii.json");
    simdjson::dom::array cases;
    ASSERT_EQ(parser.parse(json).get_array().get(cases), simdjson::SUCCESS);
    for (simdjson::dom::element item : cases) {
        simdjson::dom::object test;
        if (item.get_object().get(test) != simdjson::SUCCESS) {
            continue;
        }
        const std::string input = text_of(test["input"]);
        // These inputs depend on newer IDNA data than the system library carries, so their outcome
        // is not checked here.
        if (newer_idna_data_cases.contains(input)) {
            continue;
        }
        // A null output means the host must be refused. For example, a host that the data marks
        // null must make the whole https URL fail to parse.
        const auto parsed = url_parse("https://" + input + "/x");
        if (test["output"].is_null()) {
            EXPECT_FALSE(parsed.has_value())
                << input << " parsed as " << quorvel::url_href(*parsed);
            continue;
        }
        const std::string output = text_of(test["output"]);
        if (!parsed) {
            ADD_FAILURE() << input << " failed: " << parsed.error();
            continue;
        }
        // With no port and a fixed path, host and hostname must both equal the expected ASCII
        // form, and the href is the same form rebuilt around it.
        EXPECT_EQ(quorvel::url_host(*parsed), output) << input;
        EXPECT_EQ(quorvel::url_hostname(*parsed), output) << input;
        EXPECT_EQ(quorvel::url_pathname(*parsed), "/x") << input;
        EXPECT_EQ(quorvel::url_href(*parsed), "https://" + output + "/x") << input;
    }
}

TEST(Url, FailureTexts) {
    struct Case {
        const char *input;
        const char *text;
    };
    // Empty input, input with no scheme, scheme-relative input and "1a:b" all count as relative
    // with no base, since a scheme cannot start with a digit. The "foo" cases use a non-special
    // scheme, so a space or '<' fails as a domain character instead of going through the
    // international-name check that http hosts get.
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"example.com/path", "relative URL without a base"},
        {"//host/x", "relative URL without a base"},
        {"1a:b", "relative URL without a base"},
        {"http://", "empty host"},
        {"https://user@/x", "empty host"},
        {"http://:80/", "empty host"},
        {"http://a:65536/", "invalid port number"},
        {"http://a:8x/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://09.1/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://exa mple/", "invalid international domain name"},
        {"http://a%25b/", "invalid international domain name"},
        {"http://\xE2\x80\x8D/", "invalid international domain name"}, // lone joiner
        {"foo://exa mple/", "invalid domain character"},
        {"foo://a<b/", "invalid domain character"},
    };
    for (const auto &c : cases) {
        const auto parsed = url_parse(c.input);
        ASSERT_FALSE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed.error(), c.text) << c.input;
    }
}

TEST(Url, NormalisedForms) {
    struct Case {
        const char *input;
        const char *href;
    };
    // Each case shows one normalisation: scheme and host lowercased, surrounding spaces trimmed,
    // the default port and an empty password dropped, a hex IPv4 part expanded, dot segments
    // resolved. In "1:0:0:2:0:0:0:3" the run of three zeros is the one compressed, not the earlier
    // run of two, giving "1:0:0:2::3".
    const Case cases[] = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"  https://example.com/a b  ", "https://example.com/a%20b"},
        {"http://example.com:80/", "http://example.com/"},
        {"https://user:@example.com/", "https://user@example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"http://a/b/../c/./d", "http://a/c/d"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    for (const auto &c : cases) {
        const auto parsed = url_parse(c.input);
        ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
        EXPECT_EQ(quorvel::url_href(*parsed), c.href);
    }
}

TEST(Url, RequestTargetAgainstLoopbackBase) {
    const auto base = url_parse("http://127.0.0.1");
    ASSERT_TRUE(base.has_value());
    // The query holds code twice, along with a percent-encoded slash and a plus sign, which
    // decodes to a space.
    const auto url = url_parse("/callback?code=4%2F0Ab&state=x+y&code=second", *base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(quorvel::url_pathname(*url), "/callback");
    const FormPairs pairs = quorvel::url_query_pairs(*url);
    EXPECT_EQ(quorvel::form_pairs_get(pairs, "code"), "4/0Ab"); // the first pair wins
    EXPECT_EQ(quorvel::form_pairs_get(pairs, "state"), "x y");
    // A key that is absent from the query gives nullopt rather than an empty string.
    EXPECT_EQ(quorvel::form_pairs_get(pairs, "error"), std::nullopt);
}

TEST(Url, FormParsing) {
    struct Case {
        const char *text;
        FormPairs pairs;
    };
    // Empty pieces between '&' are dropped. A piece without '=' gets an empty value, and only the
    // first '=' splits. '+' turns into a space, while "%2B" gives a literal plus. A malformed
    // escape such as "%zz" is kept as written, and duplicate keys are kept in order.
    const Case cases[] = {
        {"", {}},
        {"&&", {}},
        {"a", {{"a", ""}}},
        {"=b", {{"", "b"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c%20d", {{"a b", "c d"}}},
        {"%2B=%26", {{"+", "&"}}},
        {"x=%zz%4", {{"x", "%zz%4"}}},
        {"x=%C3%A9", {{"x", "\xC3\xA9"}}},
        {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(quorvel::form_urlencoded_parse(c.text), c.pairs) << c.text;
    }
}

TEST(Url, FormSerialisingRoundTrips) {
    const FormPairs pairs = {
        {"client_id", "abc.apps.googleusercontent.com"},
        {"redirect_uri", "http://127.0.0.1:4711/callback"},
        {"scope", "https://www.googleapis.com/auth/drive.file openid"},
        {"odd", "*-._~!'()+&=\xC3\xA9"},
        {"", ""},
    };
    const std::string text = quorvel::form_urlencode(pairs);
    // Letters, digits, '*', '-', '.' and '_' stay as they are, and a space becomes '+'. Every
    // other character, including '~', is percent-encoded in uppercase hex.
    EXPECT_EQ(text, "client_id=abc.apps.googleusercontent.com"
                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"
                    "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file+openid"
                    "&odd=*-._%7E%21%27%28%29%2B%26%3D%C3%A9"
                    "&=");
    FormPairs expected = pairs;
    expected.pop_back(); // an empty "=" pair parses back as ("", "")
    expected.emplace_back("", "");
    // Parsing the serialised text gives back exactly the pairs that were encoded, the empty pair
    // included.
    EXPECT_EQ(quorvel::form_urlencoded_parse(text), expected);
}

} // namespace
