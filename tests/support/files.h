// Small helpers for tests that make and compare real files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace test {

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A script to run. Written through the platform layer, whose files are never inherited by a child: a
// child that another thread starts meanwhile must not keep it open for writing, or running the
// script fails with "Text file busy".
inline void write_executable(const std::filesystem::path& p, const std::string& content, unsigned mode = 0755) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::remove(p);
    if (const std::error_code ec = platform::write_new_file(p, content, false))
        throw std::system_error(ec, "cannot write " + p.string());
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode), std::filesystem::perm_options::replace);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic pseudo-random bytes, so a mismatch shows up wherever it is.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Relative path -> content of every regular file under `root` (folders without files do not show).
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).generic_string()] = read_file(e.path());
    return out;
}

}  // namespace test
