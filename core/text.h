// Small text helpers shared by the core's name and address functions.
#pragma once

#include <string>
#include <string_view>

namespace core {

// `s` without leading and trailing white space: ASCII blanks and control separators (tab, line
// feed, vertical tab, form feed, carriage return, 0x1C-0x1F) and the Unicode White_Space characters
// in their UTF-8 form (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view strip_blanks(std::string_view s);

// Appends `s` to `out` with every character that occurs in `chars`, and every control character
// (C0, DEL, and C1 in its UTF-8 form), replaced by "_".
void append_replacing(std::string& out, std::string_view s, std::string_view chars);

// `text` for a link's query (messenger share, mail): ASCII letters, digits and "_.-~/" stay, every
// other UTF-8 byte becomes "%" and two upper-case hexadecimal digits (a blank is %20).
std::string share_encode(std::string_view text);

}  // namespace core

namespace core {

// At most `max_chars` characters of the UTF-8 text `s` (cut on a character boundary), with "…" added
// when anything was cut: for quoting network text in a log line.
std::string clip(std::string_view s, std::size_t max_chars);

// `s` made safe to show on one line of a terminal or a window: control characters (C0, DEL, the C1
// range U+0080-U+009F, ESC and line feed among them) and bytes that are not UTF-8 become escapes
// such as "\x1b"; invisible characters that change the layout (bidirectional overrides, marks and
// isolates, zero-width characters, the line and paragraph separators U+2028/2029) become escapes
// such as "\u202e". Everything else is kept as it is.
std::string visible_text(std::string_view s);

// Characters of a name that an accept prompt shows at most.
inline constexpr std::size_t PROMPT_NAME_LIMIT = 200;

// A name from the network as an accept prompt shows it: `visible_text`, clipped to
// PROMPT_NAME_LIMIT characters, so it can neither pass for the prompt's own lines nor hide its
// real extension.
std::string prompt_text(std::string_view name);

}  // namespace core
