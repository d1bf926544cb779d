// Names that both sides of a transfer derive: transfer ids, part files, staging folders, sanitised
// names and non-clobbering destinations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace core {

// Lowercase hexadecimal SHA-1 of the bytes of `text`.
std::string sha1_hex(const std::string& text);

// First 16 hex characters of SHA-1("{name}:{size}").
std::string transfer_id(const std::string& name, std::int64_t size);

// One safe file or folder name: last path component, trimmed of blanks and dots, "dosya" when empty,
// reserved characters replaced by "_".
std::string safe_filename(const std::string& name);

// A relative path with "/" separators that cannot leave its base folder ("dosya" when nothing remains).
std::string safe_rel(const std::string& rel);

// The first of name, "stem (1).ext", "stem (2).ext", ... at which nothing exists in `folder`.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);

// "." + tid + ".mwpart" inside `folder`; `tid` passes through safe_filename, so the part file lies
// directly inside `folder` whatever a peer sent (hexadecimal ids pass unchanged).
std::filesystem::path part_path(const std::filesystem::path& folder, const std::string& tid);

// ".mwbatch-" + first 16 hex of SHA-1(root + total + count), `root` already sanitised.
std::string staging_folder_name(const std::string& safe_root, std::int64_t total, std::int64_t count);

}  // namespace core
