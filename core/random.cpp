#include "core/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace core {

namespace {

// The system's secure random source; there is no weaker fallback, so a failure throws.
void fill_random(unsigned char* out, std::size_t n) {
    if (n > 0 && RAND_bytes(out, static_cast<int>(n)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
}

}  // namespace

int secure_random_int(int lo, int hi) {
    if (lo > hi) throw std::invalid_argument("secure_random_int: empty range");
    const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    // Draws at or above `limit` are rejected, so every value of the range is equally likely.
    constexpr std::uint64_t SPAN = std::uint64_t{1} << 32;
    const std::uint64_t limit = SPAN - SPAN % range;
    while (true) {
        std::array<unsigned char, 4> b{};
        fill_random(b.data(), b.size());
        const std::uint64_t draw = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) |
                                   (std::uint64_t{b[2]} << 8) | b[3];
        if (draw < limit) return static_cast<int>(lo + static_cast<std::int64_t>(draw % range));
    }
}

std::string random_pin() { return std::to_string(secure_random_int(1000, 9999)); }

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    fill_random(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 0x0f];
    }
    return out;
}

std::string random_token(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    fill_random(bytes.data(), n);
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                    static_cast<int>(n));
    text.resize(static_cast<std::size_t>(len));
    // Base64url without padding: safe in URLs, query strings and file names.
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

}  // namespace core
