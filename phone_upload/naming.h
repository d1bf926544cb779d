// Names of uploaded files: cleaning the name a phone sends, and creating the destination without
// ever overwriting or sharing a file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace phone_upload {

inline constexpr const char* FALLBACK_NAME = "dosya";

// The last path component of `name`, trimmed, with < > : " / \ | ? * and control characters replaced
// by "_"; "dosya" when nothing is left; a name that begins with "." gets a "_" in front. A base name in the form of a UUID (how phone browsers name
// pictures from the photo library) becomes "Telefon " and the local date and time, for example
// "Telefon 2025-03-07 14.05.09", keeping the extension.
std::string safe_name(const std::string& name);

// Base and extension split at the last dot; a name whose dots all lead it has no extension.
std::pair<std::string, std::string> split_ext(const std::string& name);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct CreatedFile {
    std::filesystem::path path;
    FilePtr file;  // open for writing, empty
};

// Creates the first free name of core::unique_path ("photo.jpg", "photo (1).jpg", ...) in `folder`
// with exclusive creation: when another upload takes a name between the choice and the creation,
// the next name is used. Throws std::system_error with the system's message on any other failure.
CreatedFile create_unique(const std::filesystem::path& folder, const std::string& name);

// A new hidden part file in `folder` for an upload in progress: ".phone-<process id>-<random>.part",
// created exclusively. The upload is moved to its real name only once its body is complete, so a
// killed or crashed receiver never leaves a truncated file under the name the phone chose.
CreatedFile create_part(const std::filesystem::path& folder);

// Removes the part files in `folder` that no running process can complete any more (their process
// id is gone); those of live processes, this one included, stay. Failures are ignored.
void sweep_stale_parts(const std::filesystem::path& folder);

}  // namespace phone_upload
