// Small text helpers shared by the core's name and address functions.
#pragma once

#include <string>
#include <string_view>

namespace core {

// `s` without leading and trailing white space: ASCII blanks and control separators (tab, line
// feed, vertical tab, form feed, carriage return, 0x1C-0x1F) and the Unicode White_Space characters
// in their UTF-8 form (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view strip_blanks(std::string_view s);

// `s` with every character that occurs in `chars` replaced by "_".
std::string replace_chars(std::string s, std::string_view chars);

}  // namespace core
