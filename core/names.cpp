#include "core/names.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/text.h"
#include "platform/paths.h"

namespace core {

namespace {

using namespace std::string_view_literals;

// Characters that no file name may hold on any supported system. NUL is included: the operating
// system would cut the name at it, which could turn "..\0x" into the base folder itself.
constexpr std::string_view NAME_RESERVED = "<>:\"/\\|?*\0"sv;
constexpr std::string_view REL_RESERVED = "<>:\"|?*\0"sv;

std::string backslashes_to_slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

std::string_view strip_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_windows_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const std::string_view device : {"CON"sv, "PRN"sv, "AUX"sv, "NUL"sv, "CONIN$"sv, "CONOUT$"sv})
        if (upper == device) return true;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
    return number == "\xC2\xB9"sv || number == "\xC2\xB2"sv || number == "\xC2\xB3"sv;  // ¹ ² ³
}

void avoid_device_name([[maybe_unused]] std::string& name, [[maybe_unused]] std::size_t part_start) {
#ifdef _WIN32
    const std::string_view part = std::string_view(name).substr(part_start);
    if (!is_windows_device_name(part)) return;
    const auto dot = part.find('.');
    name.insert(dot == std::string_view::npos ? name.size() : part_start + dot, 1, '_');
#endif
}

namespace {

// The digest's implementation is looked up once, and each thread keeps its context: set up for
// every call, they cost more than hashing a file's name (a folder's walk hashes one per file).
struct Sha1 {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ~Sha1() { EVP_MD_free(md); }
};

const EVP_MD* sha1_md() {
    static const Sha1 sha1;
    return sha1.md;
}

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Lower-case hex of the first `hex_digits` of the SHA-1 digest of `text`.
std::string sha1_prefix(std::string_view text, std::size_t hex_digits) {
    thread_local const DigestContext local;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (!sha1_md() || !local.ctx || EVP_DigestInit_ex2(local.ctx, sha1_md(), nullptr) != 1 ||
        EVP_DigestUpdate(local.ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(local.ctx, digest.data(), &len) != 1)
        throw std::runtime_error("SHA-1 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0f];
    }
    out.resize(std::min(out.size(), hex_digits));
    return out;
}

}  // namespace

std::string sha1_hex(const std::string& text) { return sha1_prefix(text, 40); }

std::string transfer_id(const std::string& name, std::int64_t size) {
    std::string text = name;
    text += ':';
    text += std::to_string(size);
    return sha1_prefix(text, 16);
}

std::string safe_filename(const std::string& name) {
    const std::string slashed = backslashes_to_slashes(name);
    std::string_view last = slashed;
    if (auto pos = last.rfind('/'); pos != std::string_view::npos) last.remove_prefix(pos + 1);
    // Dots go from both ends, so the result is never "." or "..".
    const std::string_view trimmed = strip_dots(strip_blanks(last));
    if (trimmed.empty()) return "dosya";
    std::string out;
    append_replacing(out, trimmed, NAME_RESERVED);
    avoid_device_name(out, 0);
    return out;
}

std::string safe_rel(const std::string& rel) {
    // Built in one pass without temporaries: an offer may list a hundred thousand paths.
    std::string out;
    out.reserve(rel.size());
    std::string_view rest = rel;
    while (true) {
        const auto pos = rest.find_first_of("/\\");
        std::string_view part = strip_blanks(rest.substr(0, pos));
#ifdef _WIN32
        while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
#endif
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            const std::size_t start = out.size();
            append_replacing(out, part, REL_RESERVED);
            avoid_device_name(out, start);
        }
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    return out.empty() ? "dosya" : out;
}

std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name) {
    // Stem and extension split at the last dot, unless every dot leads the name (".profile").
    std::string stem = name;
    std::string ext;
    const auto dot = name.rfind('.');
    const auto first_other = name.find_first_not_of('.');
    if (dot != std::string::npos && first_other != std::string::npos && dot > first_other) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // A dangling symbolic link counts as taken too, so nothing is ever written through one.
    auto taken = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    // Names are UTF-8; a plain std::string would be read in the ANSI code page on Windows.
    std::filesystem::path candidate = folder / platform::path_from_utf8(name);
    for (long long i = 1; taken(candidate); ++i) {
        candidate = folder / platform::path_from_utf8(stem + " (" + std::to_string(i) + ")" + ext);
    }
    return candidate;
}

std::filesystem::path part_path(const std::filesystem::path& folder, const std::string& tid) {
    // Sanitised here as well, so the part file stays directly inside `folder` whatever `tid` holds;
    // a transfer id of hexadecimal digits passes unchanged.
    std::string name = ".";  // appended, not added to a temporary: see fmt_eta
    name.append(safe_filename(tid)).append(".mwpart");
    return folder / platform::path_from_utf8(name);
}

std::filesystem::path single_part_path(const std::filesystem::path& folder, const std::string& safe_name,
                                       std::int64_t size) {
    return part_path(folder, transfer_id(safe_name, size));
}

BatchIdentity::BatchIdentity() : files_(EVP_MD_CTX_new()) {
    if (!files_ || !sha1_md() || EVP_DigestInit_ex2(files_, sha1_md(), nullptr) != 1) {
        EVP_MD_CTX_free(files_);
        throw std::runtime_error("SHA-1 failed");
    }
}

BatchIdentity::~BatchIdentity() { EVP_MD_CTX_free(files_); }

void BatchIdentity::update(std::string_view bytes) {
    if (EVP_DigestUpdate(files_, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-1 failed");
}

void BatchIdentity::add_file(std::string_view safe_rel, std::int64_t size) {
    // A cleaned path holds no NUL, so the separators keep every listing distinct.
    update(safe_rel);
    update(std::string_view("\0", 1));
    update(std::to_string(size));
    update("\n");
    ++count_;
}

std::string BatchIdentity::staging_folder_name(std::string_view safe_root, bool is_folder, std::int64_t total) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // A copy of the context, so more files may still be added.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, files_) == 1 && EVP_DigestFinal_ex(copy, digest.data(), &len) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) throw std::runtime_error("SHA-1 failed");
    std::string text(safe_root);
    text += '\0';
    text += is_folder ? "folder" : "file";
    text += '\0' + std::to_string(total) + '\0' + std::to_string(count_) + '\0';
    text.append(reinterpret_cast<const char*>(digest.data()), len);
    return ".mwbatch-" + sha1_prefix(text, 16);
}

}  // namespace core
