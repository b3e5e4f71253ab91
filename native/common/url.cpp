/*
 * Parses URL text into a Url record (scheme, credentials, optional host and port, path segments or
 * one opaque path, optional query and fragment) following the URL Standard's basic parser, and
 * writes such records back as text. basic_parse walks the input once as a state machine,
 * optionally against a base Url; host text goes through parse_host, which picks bracketed IPv6, an
 * opaque host for non-special schemes, or a domain that is percent-decoded, converted by ICU and,
 * when it ends in a number, read as IPv4. The url_* functions serialise parts of a parsed record,
 * and the form_* functions split and build urlencoded pairs with the same percent-encoding table.
 */
#include "common/url.h"

#include "common/text.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quorvel {
namespace {

// These texts are the error values of the parse; err_idna also covers a converted domain that
// still holds a forbidden character.
constexpr const char *err_relative = "relative URL without a base";
constexpr const char *err_empty_host = "empty host";
constexpr const char *err_port = "invalid port number";
constexpr const char *err_ipv4 = "invalid IPv4 address";
constexpr const char *err_ipv6 = "invalid IPv6 address";
constexpr const char *err_idna = "invalid international domain name";
constexpr const char *err_domain_char = "invalid domain character";

using Fail = std::unexpected<std::string>;

// Takes int so the -1 end marker from the parser's `at` is simply not a letter.
constexpr bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only after is_hex: OR-ing 0x20 lower-cases a letter, so 'F' becomes 'f' and gives 15.
int hex_value(int c) {
    if (is_digit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// ASCII-only, so bytes of UTF-8 sequences pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Percent-encode sets, one bit each, so one table answers every set.
enum : std::uint8_t {
    set_c0 = 1,
    set_fragment = 2,
    set_query = 4,
    set_special_query = 8,
    set_path = 16,
    set_userinfo = 32,
    set_form = 64,
};

// Builds at compile time one mask per byte value. The sets nest: c0 lies inside fragment and
// query, query inside special_query and path, path inside userinfo; form stands apart. A space is
// in every set but c0, so its entry is 2|4|8|16|32|64 = 126, while '\'' carries only
// set_special_query and set_form.
constexpr std::array<std::uint8_t, 256> make_encode_sets() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        // Bytes above 0x7E count as C0 controls here, so every byte of a non-ASCII character is
        // percent-encoded under every set.
        const bool c0 = c < 0x20 || c > 0x7E;
        const auto in = [c](std::string_view chars) {
            return chars.find(static_cast<char>(c)) != std::string_view::npos;
        };
        const bool fragment = c0 || in(" \"<>`");
        const bool query = c0 || in(" \"#<>");
        const bool special_query = query || c == '\'';
        const bool path = query || in("?^`{}");
        const bool userinfo = path || in("/:;=@[\\]|");
        const bool form = !(is_alpha(c) || is_digit(c) || in("*-._"));
        t[c] = static_cast<std::uint8_t>(
            (c0 ? set_c0 : 0) | (fragment ? set_fragment : 0) | (query ? set_query : 0) |
            (special_query ? set_special_query : 0) | (path ? set_path : 0) |
            (userinfo ? set_userinfo : 0) | (form ? set_form : 0));
    }
    return t;
}
constexpr auto encode_sets = make_encode_sets();

// Writes upper-case hex: byte 0xC3 becomes "%C3".
void percent_encode_byte(std::string &out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

// Tests only the bit of `set`: '"' becomes "%22" under set_path, while '?' stays literal under
// set_query.
void append_encoded(std::string &out, char c, std::uint8_t set) {
    const auto b = static_cast<unsigned char>(c);
    if (encode_sets[b] & set) {
        percent_encode_byte(out, b);
    } else {
        out.push_back(c);
    }
}



// -1 for other schemes matches no parsed port, so only these three port numbers are ever dropped
// as defaults.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return -1;
}

// Special schemes make '\' act as '/', require a host (except file) and use the domain host
// parser.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// ---- Hosts ----

bool is_forbidden_host_char(unsigned char c) {
    // Bytes no host may contain; opaque hosts are checked against this set alone, domains against
    // the wider set below.
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_char(unsigned char c) {
    // Checked on the domain after percent-decoding and conversion, so "%2F" or "%00" in a host
    // still fails.
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Fills eight 16-bit pieces from text without brackets. `compress` is the piece index where "::"
// stood; pieces parsed after it are moved to the end once the walk ends. The result is the
// bracketed, compressed, lower-case form.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Past the end it yields -1, which also ends every digit and separator test.
    const auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
    };
    // A leading ':' must start "::"; piece and compress both become 1, since "::" always stands
    // for at least one zero piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return Fail(err_ipv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return Fail(err_ipv6);
        // A bare ':' where a piece should start is the second colon of "::"; a second "::" in one
        // address fails.
        if (at(p) == ':') {
            if (compress != -1)
                return Fail(err_ipv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits per piece; a fifth is neither '.' nor ':' and fails below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A '.' after the digits means an embedded IPv4 tail: the digits already read as hex are
        // reread as decimal, and it needs two free pieces, so piece must be 6 or lower.
        if (at(p) == '.') {
            if (length == 0)
                return Fail(err_ipv6);
            p -= static_cast<std::size_t>(length);
            if (piece > 6)
                return Fail(err_ipv6);
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return Fail(err_ipv6);
                    }
                }
                if (!is_digit(at(p)))
                    return Fail(err_ipv6);
                // A digit after a leading zero fails, so "01" is rejected, and each number must
                // stay at or below 255.
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return Fail(err_ipv6);
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255)
                        return Fail(err_ipv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return Fail(err_ipv6);
            break;
        } else if (at(p) == ':') {
            // A ':' that ends the input after a piece fails, so "1:" is not an address.
            ++p;
            if (at(p) == -1)
                return Fail(err_ipv6);
        } else if (at(p) != -1) {
            return Fail(err_ipv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces parsed after "::" to the end. For "1::2" the walk leaves 1,0,2 with
        // piece 3 and compress 2; one swap moves the 2 to index 7, giving 1:0:0:0:0:0:0:2. Without
        // "::" all eight pieces must have been read.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return Fail(err_ipv6);
    }

    // Serialise: lower-case hex, the first longest run of two or more zero pieces as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (best == i) {
            // The piece before the run already ended in ':', so one more makes "::";
            // 1:0:0:2:0:0:0:3 is written "[1:0:0:2::3]" and all zeros "[::]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // "%x" of a 16-bit value is at most four digits plus the terminator.
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", address[i]);
        out += buf;
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// IPv4 number: decimal, 0x hex or 0-prefixed octal. Values beyond 32 bits saturate, which
// fails the caller's range checks just the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty())
        return std::nullopt;
    unsigned radix = 10;
    // "0x" or "0X" means hex; "0x" alone leaves nothing to read and gives 0.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : in) {
        const int c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Saturating at 2^32 keeps the repeated multiplication inside 64 bits, and 2^32 is above
        // every limit parse_ipv4 allows.
        if (value > 0xFFFFFFFFull)
            value = 0x100000000ull;
    }
    return value;
}

// Keeps empty parts, so "a..b." gives "a", "", "b", "" and empty input gives one empty part.
std::vector<std::string_view> split_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = in.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(in.substr(start));
            return parts;
        }
        parts.push_back(in.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain is parsed as IPv4. One trailing dot is ignored, so "1.2.3.4." looks at
// "4"; the last label must be all decimal digits or a hex number with a 0x prefix, so
// "example.0x1f" qualifies and "example.com" does not.
bool ends_in_a_number(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return Fail(err_ipv4);
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n)
            return Fail(err_ipv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return Fail(err_ipv4);
    }
    // The last number's limit is 256 raised to 5 minus the count: 2^32 for one number, 2^8 for
    // four; split_dots always yields at least one number.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size()))))
        return Fail(err_ipv4);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
           std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// UTS #46 ToASCII, non-transitional, with bidi and joiner checks; hyphen placement and DNS
// lengths are not errors for URLs.
std::optional<std::string> unicode_to_ascii(const std::string &domain) {
    // Created once on first use and shared by every later call; the process aborts if ICU cannot
    // create it.
    static UIDNA *const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA *made =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        if (U_FAILURE(status) || made == nullptr) {
            std::fprintf(stderr, "uidna_openUTS46 failed: %s\n", u_errorName(status));
            std::abort();
        }
        return made;
    }();
    // Hyphen placement, empty labels and DNS length limits are the only ICU errors tolerated; any
    // other error bit fails the conversion.
    constexpr std::uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                      UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Keeps domain.size() * 4 + 64 and the lengths handed to ICU within int32_t.
    if (domain.size() > 0x7FFFFFFF / 4)
        return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU reports the length it needs; the buffer is resized to it and the second
        // attempt uses it. A second overflow ends in nullopt.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

// Used for hosts of non-special schemes: forbidden bytes fail, other bytes are kept with controls
// and non-ASCII bytes percent-encoded, so "é" becomes "%C3%A9".
std::expected<std::string, std::string> parse_opaque_host(std::string_view in) {
    std::string out;
    for (const char c : in) {
        if (is_forbidden_host_char(static_cast<unsigned char>(c)))
            return Fail(err_domain_char);
        append_encoded(out, c, set_c0);
    }
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool is_opaque) {
    if (!in.empty() && in.front() == '[') {
        // "[" alone fails here, and "[]" reaches parse_ipv6 with empty text, which fails for
        // having fewer than eight pieces.
        if (in.back() != ']' || in.size() < 2)
            return Fail(err_ipv6);
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (is_opaque)
        return parse_opaque_host(in);
    // Decoding first makes "%41" and "A" name the same host, "a".
    const std::string domain = percent_decode(in);
    std::string ascii;
    bool all_ascii = true;
    for (const char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            all_ascii = false;
            break;
        }
    }
    if (all_ascii) {
        ascii.reserve(domain.size());
        for (const char c : domain)
            ascii.push_back(lower(c));
    } else {
        // Non-ASCII bytes go to ICU after any invalid UTF-8 has been turned into U+FFFD; a pure
        // ASCII domain is only lower-cased.
        auto converted = unicode_to_ascii(utf8_lossy(domain));
        if (!converted)
            return Fail(err_idna);
        ascii = std::move(*converted);
    }
    if (ascii.empty())
        return Fail(err_empty_host);
    for (const char c : ascii) {
        if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
            return Fail(err_idna);
    }
    // "0x7f.1" is read as an IPv4 address, while "1.2.3.example" stays a domain.
    if (ends_in_a_number(ascii))
        return parse_ipv4(ascii);
    return ascii;
}

// ---- Paths ----

bool is_windows_drive_letter(std::string_view s) {
    // "C:" and "C|" both count; a drive letter is exactly two bytes.
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compares ASCII case-insensitively; `lower_text` must already be lower case.
bool equals_lower(std::string_view s, std::string_view lower_text) {
    if (s.size() != lower_text.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lower(s[i]) != lower_text[i])
            return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) {
    // Percent-encoded dots count as dots, so "%2E" and "%2e" both match.
    return s == "." || equals_lower(s, "%2e");
}

bool is_double_dot(std::string_view s) {
    return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
           equals_lower(s, "%2e%2e");
}

// Drops the last segment, except in a file URL whose only segment is a drive letter like "C:", so
// ".." cannot climb above the drive.
void shorten_path(Url &url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty())
        url.path.pop_back();
}

// ---- The state machine ----

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Bytes up to 0x20: C0 controls and space.
bool is_c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// One pass over the cleaned input, with `p` as the index and `c` the byte there. The for loop's
// ++p advances, so a state that sets --p hands the same byte to the next state, and -1 at p ==
// size marks the end and is handled like a character. `buffer` holds text whose meaning is decided
// later (scheme, userinfo, host, port, segment, query).
std::expected<Url, std::string> basic_parse(std::string_view raw, const Url *base) {
    while (!raw.empty() && is_c0_or_space(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back()))
        raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (const char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    }

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;
    // Any index outside the input, including -1 after a restart, yields the end marker.
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
                                  : -1;
    };
    // The text after the current byte, used to look one byte ahead.
    const auto remaining = [&]() -> std::string_view {
        return p + 1 < size ? std::string_view(input).substr(static_cast<std::size_t>(p + 1))
                            : std::string_view();
    };
    // Evaluated at each use, because url.scheme is set during the walk, for example copied from
    // the base in the relative state.
    const auto special = [&] { return is_special_scheme(url.scheme); };

    for (;; ++p) {
        const int c = at(p);
        switch (state) {
        case State::scheme_start:
            // A scheme must start with an ASCII letter; otherwise the same byte is reread as the
            // start of a relative reference.
            if (is_alpha(c)) {
                buffer.push_back(lower(static_cast<char>(c)));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p;
            }
            break;

        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(lower(static_cast<char>(c)));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (special() && base != nullptr && base->scheme == url.scheme) {
                    state = State::special_relative_or_authority;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::opaque_path;
                }
            } else {
                buffer.clear();
                state = State::no_scheme;
                // A byte that cannot be in a scheme means there was none: p = -1 restarts the walk
                // at index 0 in the no_scheme state, so "a/b:c" is read as a relative reference.
                p = -1;
            }
            break;

        case State::no_scheme:
            // A relative reference needs a base; against a base with an opaque path only a
            // fragment is allowed, and "#y" keeps the base's path and query with a new fragment.
            if (base == nullptr || (base->opaque_path && c != '#')) {
                return Fail(err_relative);
            } else if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.path = base->path;
                url.opaque_path = true;
                url.query = base->query;
                url.fragment = std::string();
                state = State::fragment;
            } else if (base->scheme != "file") {
                state = State::relative;
                --p;
            } else {
                state = State::file;
                --p;
            }
            break;

        case State::special_relative_or_authority:
            // "//" starts a new authority; anything else is resolved against the base.
            if (c == '/' && remaining().starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::relative:
            url.scheme = base->scheme;
            if (c == '/') {
                state = State::relative_slash;
            } else if (special() && c == '\\') {
                state = State::relative_slash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != -1) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::path;
                    --p;
                }
            }
            break;

        case State::relative_slash:
            // After one slash, a second slash (or backslash for special schemes) starts a new
            // authority; otherwise the path is absolute on the base's host.
            if (special() && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::path;
                --p;
            }
            break;

        case State::special_authority_slashes:
            // Steps over the expected "//"; when it is missing the walk goes on anyway, so
            // "http:example.com" without a base still gets the host example.com.
            if (c == '/' && remaining().starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::special_authority_ignore_slashes;
                --p;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (const char ch : buffer) {
                    // Only the first ':' separates the username from the password; later ones are
                    // percent-encoded into the password, so "u:p:q@" gives the password "p%3Aq".
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, ch,
                                   set_userinfo);
                }
                buffer.clear();
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return Fail(err_empty_host);
                // Rewinds to the start of the buffered host text: at the '/' of "//ab/" p moves
                // back three, and the loop's ++p lands on 'a' for the host state to reread.
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::host:
            // A ':' inside brackets belongs to an IPv6 address, so only one outside them starts
            // the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return Fail(err_empty_host);
                auto host = parse_host(buffer, !special());
                if (!host)
                    return Fail(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p;
                if (special() && buffer.empty())
                    return Fail(err_empty_host);
                if (buffer.empty()) {
                    url.host = std::string();
                } else {
                    auto host = parse_host(buffer, !special());
                    if (!host)
                        return Fail(host.error());
                    url.host = std::move(*host);
                }
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::port:
            if (is_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (const char d : buffer) {
                        // The value is checked as each digit is added, so a long run of digits
                        // fails before it can overflow.
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535)
                            return Fail(err_port);
                    }
                    if (static_cast<int>(port) == default_port(url.scheme)) {
                        url.port.reset();
                    } else {
                        url.port = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                return Fail(err_port);
            }
            break;

        case State::file:
            url.scheme = "file";
            // A file URL always has a host, empty unless set later.
            url.host = std::string();
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base != nullptr && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != -1) {
                    url.query.reset();
                    const auto rest = std::string_view(input).substr(static_cast<std::size_t>(p));
                    // A reference starting with a drive letter like "C:/x" discards the base path;
                    // any other drops the base's last segment.
                    if (!starts_with_windows_drive_letter(rest)) {
                        shorten_path(url);
                    } else {
                        url.path.clear();
                    }
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    const auto rest =
                        p < size ? std::string_view(input).substr(static_cast<std::size_t>(p))
                                 : std::string_view();
                    if (!starts_with_windows_drive_letter(rest) && !base->path.empty() &&
                        is_normalized_windows_drive_letter(base->path[0])) {
                        url.path.push_back(base->path[0]);
                    }
                }
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                // "C:" or "C|" after "//" is not a host but the first path segment, so the buffer
                // is left for the path state to finish.
                if (is_windows_drive_letter(buffer)) {
                    state = State::path; // the buffer becomes the first path segment
                } else if (buffer.empty()) {
                    url.host = std::string();
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return Fail(host.error());
                    // "localhost" as a file host becomes the empty host.
                    if (*host == "localhost")
                        host->clear();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::path_start:
            // Special URLs always enter the path, taking one leading slash; others can go straight
            // to a query or fragment, and at the end with nothing left have an empty path.
            if (special()) {
                state = State::path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                url.query = std::string();
                state = State::query;
            } else if (c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (c != -1) {
                state = State::path;
                if (c != '/')
                    --p;
            }
            break;

        case State::path:
            if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                // ".." removes the last segment and "." adds nothing; at the end of the path
                // either leaves an empty segment, so "/a/.." gives "/" and "/a/b/../" gives "/a/".
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    if (url.scheme == "file" && url.path.empty() &&
                        is_windows_drive_letter(buffer)) {
                        // The first segment of a file path is written with ':', so "C|" becomes
                        // "C:".
                        buffer[1] = ':';
                    }
                    url.path.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                }
                if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                }
            } else {
                // Bytes are percent-encoded with the path set as they are buffered; '%' is kept,
                // so escapes already present survive.
                append_encoded(buffer, static_cast<char>(c), set_path);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                url.query = std::string();
                state = State::query;
            } else if (c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (c == ' ') {
                const auto rest = remaining();
                if (rest.starts_with('?') || rest.starts_with('#')) {
                    url.path[0] += "%20";
                } else {
                    url.path[0].push_back(' ');
                }
            } else if (c != -1) {
                append_encoded(url.path[0], static_cast<char>(c), set_c0);
            }
            break;

        case State::query:
            if (c == '#' || c == -1) {
                // The query is buffered raw and encoded as a whole at '#' or the end; special
                // schemes also encode '\'', so "?a b'" gives "a%20b%27" for http.
                const std::uint8_t set = special() ? set_special_query : set_query;
                for (const char ch : buffer)
                    append_encoded(*url.query, ch, set);
                buffer.clear();
                if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::fragment:
            // Fragment bytes are encoded one by one with the fragment set.
            if (c != -1)
                append_encoded(*url.fragment, static_cast<char>(c), set_fragment);
            break;
        }
        // A state that steps back at the end hands the end marker to the next state, so the end
        // can pass through several states; the loop stops once one leaves p at or past the end.
        if (p >= size)
            break;
    }
    return url;
}

void append_path(std::string &out, const Url &url) {
    // An opaque path is written as is; otherwise each segment gets a leading '/', so [""] gives
    // "/" and no segments give "".
    if (url.opaque_path) {
        out += url.path[0];
        return;
    }
    for (const auto &segment : url.path) {
        out.push_back('/');
        out += segment;
    }
}

} // namespace

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' not followed by two hex digits is kept as text: "%41" becomes "A", "%zz" and a
        // final "%4" stay. The result may be invalid UTF-8.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::expected<Url, std::string> url_parse(std::string_view input) {
    return basic_parse(input, nullptr);
}

std::expected<Url, std::string> url_parse(std::string_view input, const Url &base) {
    return basic_parse(input, &base);
}

bool url_is_special(const Url &url) {
    return is_special_scheme(url.scheme);
}

std::string url_href(const Url &url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out.push_back(':');
                out += url.password;
            }
            out.push_back('@');
        }
        // url_host adds ":port" only when a non-default port was stored.
        out += url_host(url);
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
        // Keeps "//" at the start of the path from reading as an authority.
        out += "/.";
    }
    append_path(out, url);
    if (url.query) {
        out.push_back('?');
        out += *url.query;
    }
    if (url.fragment) {
        out.push_back('#');
        out += *url.fragment;
    }
    return out;
}

std::string url_protocol(const Url &url) {
    return url.scheme + ":";
}

std::string url_host(const Url &url) {
    if (!url.host)
        return "";
    if (!url.port)
        return *url.host;
    return *url.host + ":" + std::to_string(*url.port);
}

std::string url_hostname(const Url &url) {
    return url.host.value_or("");
}

std::string url_port(const Url &url) {
    return url.port ? std::to_string(*url.port) : "";
}

std::string url_pathname(const Url &url) {
    std::string out;
    append_path(out, url);
    return out;
}

std::string url_search(const Url &url) {
    // A lone "?" or "#" gives empty text, just as no query or fragment does.
    return url.query && !url.query->empty() ? "?" + *url.query : "";
}

std::string url_hash(const Url &url) {
    return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}

std::string url_origin(const Url &url) {
    // A blob URL's origin is that of the http or https URL in its path; any other inner URL gives
    // "null".
    if (url.scheme == "blob") {
        const auto inner = url_parse(url_pathname(url));
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) {
            return url_origin(*inner);
        }
        return "null";
    }
    if (url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
        url.scheme == "wss" || url.scheme == "ftp") {
        return url.scheme + "://" + url_host(url);
    }
    return "null";
}

FormPairs form_urlencoded_parse(std::string_view text) {
    FormPairs pairs;
    std::size_t start = 0;
    // Going up to size itself lets a final piece after the last '&' be examined; empty pieces are
    // skipped, so "a=1&&b" yields two pairs.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view bytes = text.substr(start, end - start);
        start = end + 1;
        if (bytes.empty())
            continue;
        // The name ends at the first '=' and a piece without one has an empty value: "b" gives
        // ("b", "").
        const std::size_t eq = bytes.find('=');
        std::string name(bytes.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : bytes.substr(eq + 1));
        for (auto *s : {&name, &value}) {
            for (char &c : *s) {
                // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'.
                if (c == '+')
                    c = ' ';
            }
            *s = utf8_lossy(percent_decode(*s));
        }
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

FormPairs url_query_pairs(const Url &url) {
    return url.query ? form_urlencoded_parse(*url.query) : FormPairs{};
}

std::optional<std::string> form_pairs_get(const FormPairs &pairs, std::string_view name) {
    // The first pair with that exact name wins when a name repeats.
    for (const auto &[key, value] : pairs) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// Spaces become '+', and every byte but ASCII letters, digits and *-._ is percent-encoded; '=' is
// always written, so ("a", "") gives "a=".
std::string form_urlencode(const FormPairs &pairs) {
    std::string out;
    const auto encode = [&out](std::string_view text) {
        for (const char c : text) {
            if (c == ' ') {
                out.push_back('+');
            } else {
                append_encoded(out, c, set_form);
            }
        }
    };
    for (const auto &[name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        encode(name);
        out.push_back('=');
        encode(value);
    }
    return out;
}

} // namespace quorvel
