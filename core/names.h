// Names that both sides of a transfer derive: transfer ids, part files, staging folders, sanitised
// names and non-clobbering destinations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace core {

// Lowercase hexadecimal SHA-1 of the bytes of `text`.
std::string sha1_hex(const std::string& text);

// First 16 hex characters of SHA-1("{name}:{size}").
std::string transfer_id(const std::string& name, std::int64_t size);

// One safe file or folder name: last path component, trimmed of blanks and dots, "dosya" when empty,
// reserved characters replaced by "_". On Windows a device name also gets "_" after its first part
// ("con.txt" becomes "con_.txt"): Windows would open the device, and Explorer cannot open the file.
std::string safe_filename(const std::string& name);

// A relative path with "/" separators that cannot leave its base folder ("dosya" when nothing remains).
// On Windows its parts also lose trailing dots (which Windows drops) and device names are changed
// as in safe_filename.
std::string safe_rel(const std::string& rel);

// True for the names Windows keeps for devices, whatever follows their first dot, in any case:
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with ¹, ² or ³). Elsewhere these are
// ordinary names and are kept.
bool is_windows_device_name(std::string_view name);

// On Windows, "_" after the first part of a device name from `part_start` on ("con.txt" becomes
// "con_.txt"); elsewhere nothing changes.
void avoid_device_name(std::string& name, std::size_t part_start = 0);

// The first of name, "stem (1).ext", "stem (2).ext", ... at which nothing exists in `folder`.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);

// "." + tid + ".mwpart" inside `folder`; `tid` passes through safe_filename, so the part file lies
// directly inside `folder` whatever a peer sent (hexadecimal ids pass unchanged).
std::filesystem::path part_path(const std::filesystem::path& folder, const std::string& tid);

// The part file of a single-file offer of the cleaned `safe_name` and `size`: part_path of their
// transfer id. It is named by what the user accepted, never by an id the sender chose, so only an
// offer of the same name and size continues it without being asked about.
std::filesystem::path single_part_path(const std::filesystem::path& folder, const std::string& safe_name,
                                       std::int64_t size);

// What the user answers for in accepting a batch: its root, kind and total, and every file's cleaned
// relative path and size in offer order. Its staging folder is named by all of them, so a resend of
// the same offer finds its partial data, and an offer that differs in any of them (even one naming
// the same transfer ids) finds none and is asked about.
class BatchIdentity {
public:
    BatchIdentity();
    ~BatchIdentity();
    BatchIdentity(const BatchIdentity&) = delete;
    BatchIdentity& operator=(const BatchIdentity&) = delete;

    void add_file(std::string_view safe_rel, std::int64_t size);
    // ".mwbatch-" + 16 hex digits, for the files added so far; `safe_root` already sanitised.
    std::string staging_folder_name(std::string_view safe_root, bool is_folder, std::int64_t total);

private:
    void update(std::string_view bytes);
    ::evp_md_ctx_st* files_;  // digest of the files added so far
    std::int64_t count_ = 0;
};

}  // namespace core
