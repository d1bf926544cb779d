#include "core/text.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <cstddef>

namespace core {

namespace {

// UTF-8 encodings of the non-ASCII Unicode White_Space characters.
constexpr std::array<std::string_view, 19> UNICODE_BLANKS = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool is_ascii_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// Length of the blank at the start (or, with `at_end`, the end) of `s`; 0 when there is none.
std::size_t blank_length(std::string_view s, bool at_end) {
    if (s.empty()) return 0;
    if (is_ascii_blank(at_end ? s.back() : s.front())) return 1;
    for (std::string_view blank : UNICODE_BLANKS) {
        if (at_end ? s.ends_with(blank) : s.starts_with(blank)) return blank.size();
    }
    return 0;
}

}  // namespace

std::string_view strip_blanks(std::string_view s) {
    while (std::size_t n = blank_length(s, false)) s.remove_prefix(n);
    while (std::size_t n = blank_length(s, true)) s.remove_suffix(n);
    return s;
}

void append_replacing(std::string& out, std::string_view s, std::string_view chars) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // C1 controls (U+0080-U+009F) are the two bytes 0xC2 0x80-0x9F in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
        if (c < 0x20 || c == 0x7F || c1 || chars.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '_';
            i += c1 ? 1 : 0;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace core

namespace core {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (1-4), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n;
    if (c < 0x80) { cp = c; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string clip(std::string_view s, std::size_t max_chars) {
    std::size_t pos = 0, chars = 0;
    while (pos < s.size() && chars < max_chars) {
        char32_t cp;
        const std::size_t n = utf8_sequence(s.substr(pos), cp);
        pos += n == 0 ? 1 : n;
        ++chars;
    }
    if (pos >= s.size()) return std::string(s);
    return std::string(s.substr(0, pos)) + "…";
}

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

bool is_invisible_or_bidi(char32_t cp) {
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// `s` with broken bytes and the characters for which `escaped` holds written as "\xNN" (bytes, and
// code points below U+0100) or "\uNNNN" (every other escaped character lies in the first plane).
template <typename Pred>
std::string escaping(std::string_view s, Pred escaped) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto escape = [&](char32_t v) {
        out += v < 0x100 ? "\\x" : "\\u";
        for (int shift = v < 0x100 ? 4 : 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
    };
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        const std::size_t n = utf8_sequence(s.substr(pos), cp);
        if (n == 0) {
            escape(static_cast<unsigned char>(s[pos]));
            ++pos;
            continue;
        }
        if (escaped(cp))
            escape(cp);
        else
            out.append(s.substr(pos, n));
        pos += n;
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view s) { return escaping(s, is_control); }

std::string visible_text(std::string_view s) {
    return escaping(s, [](char32_t cp) { return is_control(cp) || is_invisible_or_bidi(cp); });
}

std::string prompt_text(std::string_view name) { return clip(visible_text(name), PROMPT_NAME_LIMIT); }

std::string share_encode(std::string_view text) {
    boost::urls::encoding_opts opt;
    opt.space_as_plus = false;
    opt.lower_case = false;
    return boost::urls::encode(text, boost::urls::unreserved_chars + '/', opt);
}

}  // namespace core
