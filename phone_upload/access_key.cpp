#include "phone_upload/access_key.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/data_dir.h"
#include "core/json_file.h"
#include "core/random.h"
#include "core/service.h"
#include "core/text.h"
#include "phone_upload/utf8.h"

namespace phone_upload {

namespace {

constexpr std::size_t KEY_BYTES = 9;
constexpr std::size_t MIN_STORED_CHARS = 8;

// The stored key, or empty when the file is missing, unreadable, not UTF-8 or too short.
std::string read_stored(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || core::decode_utf8_lossy(raw) != raw) return {};
    std::string key(core::strip_blanks(raw));
    return utf8_length(key) >= MIN_STORED_CHARS ? key : std::string();
}

// Writes the key alone (no line end) into a file that only the owner may read: a crash leaves either
// the old key or the new one, never a torn file.
bool store(const std::filesystem::path& path, const std::string& key) {
    return core::replace_file_contents(path, key, true);
}

std::filesystem::path key_path() { return core::app_data_dir() / "phone_key.txt"; }

// The key in force for this process; empty until first used.
std::mutex key_lock;
std::string current_key;

}  // namespace

std::string _load_or_make_key() {
    try {
        const auto path = key_path();
        if (std::string stored = read_stored(path); !stored.empty()) return stored;
        std::string key = core::random_token(KEY_BYTES);
        store(path, key);  // when this fails the key serves this run only
        return key;
    } catch (const std::exception&) {
        return core::random_token(KEY_BYTES);
    }
}

std::string ACCESS_KEY() {
    std::lock_guard lk(key_lock);
    if (current_key.empty()) current_key = _load_or_make_key();
    return current_key;
}

bool replace_key() {
    // Held across the write too, so that of two replacements at once the stored key is the one in force.
    std::lock_guard lk(key_lock);
    std::string key = core::random_token(KEY_BYTES);
    bool saved = false;
    try {
        saved = store(key_path(), key);
    } catch (const std::exception&) {
        // No data folder: the new key still replaces the old one for this run.
    }
    current_key = std::move(key);
    return saved;
}

std::string url_key() { return boost::urls::encode(ACCESS_KEY(), boost::urls::unreserved_chars); }

bool key_matches(const std::string& given) {
    const std::string key = ACCESS_KEY();
    // The length is no secret worth hiding; the characters are compared without an early exit.
    return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

}  // namespace phone_upload
