#include "phone_upload/access_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/crypto.h>

#include <fstream>
#include <iterator>

#include "core/data_dir.h"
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

// Writes the key alone (no line end) into a file that only the owner may read and write.
bool store(const std::filesystem::path& path, const std::string& key) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;  // an existing file keeps its mode through O_CREAT
    std::size_t off = 0;
    while (ok && off < key.size()) {
        const auto n = ::write(fd, key.data() + off, key.size() - off);
        if (n <= 0) ok = false;
        else off += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

std::string _load_or_make_key() {
    try {
        const auto path = core::app_data_dir() / "phone_key.txt";
        if (std::string stored = read_stored(path); !stored.empty()) return stored;
        std::string key = core::random_token(KEY_BYTES);
        store(path, key);  // when this fails the key serves this run only
        return key;
    } catch (const std::exception&) {
        return core::random_token(KEY_BYTES);
    }
}

const std::string& ACCESS_KEY() {
    static const std::string key = _load_or_make_key();
    return key;
}

std::string url_key() { return boost::urls::encode(ACCESS_KEY(), boost::urls::unreserved_chars); }

bool key_matches(const std::string& given) {
    const std::string& key = ACCESS_KEY();
    // The length is no secret worth hiding; the characters are compared without an early exit.
    return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

}  // namespace phone_upload
