// Character counts of valid UTF-8 text (as produced by core::decode_utf8_lossy): the limits of the
// phone upload module are in characters, not bytes.
#pragma once

#include <cstddef>
#include <string>

namespace phone_upload {

inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += utf8_continuation(c) ? 0 : 1;
    return n;
}

// The first `n` characters of `s`.
inline std::string utf8_prefix(const std::string& s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!utf8_continuation(s[i]) && chars++ == n) return s.substr(0, i);
    }
    return s;
}

}  // namespace phone_upload
