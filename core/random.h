// Cryptographically secure random values (OpenSSL). A failing random source throws
// std::runtime_error; there is no weaker fallback.
#pragma once

#include <string>

namespace core {

// Uniform integer in [lo, hi] (no modulo bias); std::invalid_argument when lo > hi.
int secure_random_int(int lo, int hi);

// Four decimal digits, 1000 to 9999.
std::string random_pin();

// Canonical lowercase version-4 UUID text.
std::string uuid4();

// `n` random bytes as URL-safe text (for access keys).
std::string random_token(std::size_t n);

}  // namespace core
