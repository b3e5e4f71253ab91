// The two string decoders of the scanner (one after the scan, one during it) must agree, also
// where escapes fall around the 16-byte blocks the fast paths copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_scan.h"

using namespace quorvel;

namespace {

// A JSON string token, quotes included, and the text it must decode to.
struct DecodeCase {
    std::string token;
    std::string text;
};

std::vector<DecodeCase> decode_cases() {
    std::vector<DecodeCase> cases = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // Unpaired surrogates (only a scan without `representable` lets them through).
        {R"("\ud800x\udfff")", "\xED\xA0\x80x\xED\xBF\xBF"},
        {R"("\ud800\u0041")", "\xED\xA0\x80"
                              "A"},
        {R"("\ud800)" + std::string(40, 'b') + R"(")", "\xED\xA0\x80" + std::string(40, 'b')},
    };
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL";
    for (std::size_t at = 0; at <= plain.size(); ++at) {
        cases.push_back({"\"" + plain.substr(0, at) + "\\n" + plain.substr(at) + "\"",
                         plain.substr(0, at) + "\n" + plain.substr(at)});
        cases.push_back({"\"" + plain.substr(0, at) + "\\u00e9\\\"" + plain.substr(at) + "\"",
                         plain.substr(0, at) + "\xC3\xA9\"" + plain.substr(at)});
    }
    return cases;
}

TEST(JsonScan, BothDecodersGiveTheSameText) {
    for (const auto &c : decode_cases()) {
        SCOPED_TRACE(c.token);
        // Starting from "x" shows that json_decode_string appends to its output instead of
        // replacing it.
        std::string after_scan = "x";
        json_decode_string(c.token, after_scan);
        EXPECT_EQ(after_scan, "x" + c.text); // appended

        std::vector<JsonMember> members;
        // With decode_root_strings the scan decodes a root member's string while walking. The test
        // reads decoded_value only when the token holds a backslash, and otherwise compares the
        // raw token with its quotes removed.
        const auto scanned =
            json_scan("{\"k\":" + c.token + "}", {.decode_root_strings = true},
                      [&members](JsonMember &member) { members.push_back(std::move(member)); });
        ASSERT_TRUE(scanned.has_value());
        ASSERT_EQ(members.size(), 1u);
        // value_escaped must be true exactly when the token holds a backslash.
        const bool escaped = c.token.find('\\') != std::string::npos;
        EXPECT_EQ(members[0].value_escaped, escaped);
        EXPECT_EQ(escaped ? members[0].decoded_value
                          : std::string(c.token.substr(1, c.token.size() - 2)),
                  c.text);
    }
}

} // namespace

// Walking nested tokens: brackets, quotes and backslashes inside strings are not structure,
// white space around tokens is dropped, and the walk stops when told.
TEST(JsonScan, WalksTheItemsOfANestedToken) {
    // Each array text with the element tokens it must yield: raw, with white space around them
    // removed. In the fourth case, brackets, braces and escaped quotes inside strings must not end
    // an element. A 21-digit number that no 64-bit integer holds is passed through as text.
    const std::pair<std::string, std::vector<std::string>> arrays[] = {
        {"[]", {}},
        {" [ \n] ", {}},
        {R"([1,-2.5e3,true,false,null])", {"1", "-2.5e3", "true", "false", "null"}},
        {"[ \"a]\" ,\t{\"k\":[1,{\"}\":\"\\\"]\"}]} , [[],{}] ,\"\\\\\"\r\n]",
         {"\"a]\"", "{\"k\":[1,{\"}\":\"\\\"]\"}]}", "[[],{}]", "\"\\\\\""}},
        {"[100000000000000000000]", {"100000000000000000000"}},
    };
    for (const auto &[text, expected] : arrays) {
        JsonScanOptions options;
        std::string_view token;
        // The token as a scan hands it out: the value of a root member.
        const std::string root = "{\"v\":" + text + "}";
        ASSERT_TRUE(json_scan(root, options, [&](JsonMember &m) { token = m.value; }).has_value());
        std::vector<std::string> seen;
        EXPECT_TRUE(json_array_each(token, [&](std::string_view element) {
            seen.emplace_back(element);
            return true;
        }));
        EXPECT_EQ(seen, expected) << text;
    }

    struct Member {
        std::string key, value;
        bool key_escaped, value_escaped;
        bool operator==(const Member &) const = default;
    };
    const std::pair<std::string, std::vector<Member>> objects[] = {
        {"{}", {}},
        {R"({"a":1,"a":{"b":"}"}})",
         {{"\"a\"", "1", false, false}, {"\"a\"", R"({"b":"}"})", false, false}}},
        {"{ \"\\u0069d\" : \"x\\\"\" , \"n\":[\"\\\\\"] }",
         {{"\"\\u0069d\"", "\"x\\\"\"", true, true}, {"\"n\"", "[\"\\\\\"]", false, false}}},
    };
    for (const auto &[text, expected] : objects) {
        std::vector<Member> seen;
        EXPECT_TRUE(json_object_each(text, [&](JsonMember &m) {
            seen.push_back(
                {std::string(m.key), std::string(m.value), m.key_escaped, m.value_escaped});
            return true;
        }));
        EXPECT_EQ(seen, expected) << text;
    }

    // The second call returns false because ++calls is 2, which is not below 2. The walk then
    // stops without visiting 3 and itself returns false; an object walk stops the same way on its
    // first member.
    int calls = 0;
    EXPECT_FALSE(json_array_each("[1,2,3]", [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(json_object_each(R"({"a":1,"b":2})", [&](JsonMember &) { return false; }));
}
