#include "core/text.h"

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

std::string replace_chars(std::string s, std::string_view chars) {
    for (char& c : s) {
        if (chars.find(c) != std::string_view::npos) c = '_';
    }
    return s;
}

}  // namespace core
