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

// `s` as one line of real text: control characters (C0, DEL, the C1 range U+0080-U+009F, ESC among
// them) and bytes that are not UTF-8 become visible escapes such as "\x1b"; everything else is kept
// as it is. For names that are kept and shown by the page and in JSON.
std::string escape_controls(std::string_view s);

// `s` made safe to print on a terminal: as escape_controls, and the invisible or direction-changing
// characters, which would let a name look like another or move the text around it, become escapes
// such as "\u202e": bidi marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), zero-width characters (U+180E, U+200B-U+200D, U+2060-U+2065,
// U+206A-U+206F, U+FEFF), line and paragraph separators (U+2028, U+2029) and the interlinear
// annotation marks (U+FFF9-U+FFFB).
std::string visible_text(std::string_view s);

// Characters of a name that an accept prompt shows at most.
inline constexpr std::size_t PROMPT_NAME_LIMIT = 200;

// A name from the network as an accept prompt shows it: `visible_text`, clipped to
// PROMPT_NAME_LIMIT characters, so it can neither pass for the prompt's own lines nor hide its
// real extension.
std::string prompt_text(std::string_view name);

}  // namespace core
